/*
 * Answers whole-policy questions about a filesystem sandbox policy, and converts its entries,
 * paths and access modes to and from JSON. The predicates inspect only Restricted policies, and
 * the other kinds return fixed answers. Full-disk write access comes from has_root_access together
 * with has_write_narrowing_entries. That check uses has_same_target_write_override and
 * file_system_paths_share_target to decide whether another entry cancels an entry. Concrete paths
 * go through path_uri_from_raw and raw_path_from_uri, and a path is written only when its text
 * reads back to the same URI.
 */
#include "permissions/policy.hpp"

#include <algorithm>

#include "permissions/absolute_path_json.hpp"
#include "permissions/policy_json.hpp"

namespace pnl::permissions {
namespace {

using Kind = FileSystemSpecialPath::Kind;

// These are the names written for each special kind. special_path_from_json accepts the same names
// plus one older alias, so the two lists must change together.
constexpr std::pair<Kind, std::string_view> kSpecialKinds[] = {
    {Kind::Root, "root"},       {Kind::Minimal, "minimal"},     {Kind::ProjectRoots, "project_roots"},
    {Kind::Tmpdir, "tmpdir"},   {Kind::SlashTmp, "slash_tmp"},  {Kind::Unknown, "unknown"},
};

// Searches the table in order; the closing fallback is reached only by a value that is not listed
// there.
std::string_view kind_name(Kind kind) {
    for (auto& [k, name] : kSpecialKinds) {
        if (k == kind) return name;
    }
    return "unknown";
}


}  // namespace

// The final return covers a value outside the three enumerators, which the switch does not handle.
std::string_view to_string(FileSystemAccessMode mode) {
    switch (mode) {
        case FileSystemAccessMode::Read: return "read";
        case FileSystemAccessMode::Write: return "write";
        case FileSystemAccessMode::Deny: return "deny";
    }
    return "deny";
}

// ---- constructors and predicates ------------------------------------------------

FileSystemSandboxPolicy FileSystemSandboxPolicy::restricted(std::vector<FileSystemSandboxEntry> entries) {
    // A new policy never carries a glob scan depth; callers that need one set glob_scan_max_depth
    // afterwards, as to_sandbox_policy does.
    return {FileSystemSandboxKind::Restricted, std::nullopt, std::move(entries)};
}
FileSystemSandboxPolicy FileSystemSandboxPolicy::unrestricted() {
    return {FileSystemSandboxKind::Unrestricted, std::nullopt, {}};
}
FileSystemSandboxPolicy FileSystemSandboxPolicy::external_sandbox() {
    return {FileSystemSandboxKind::ExternalSandbox, std::nullopt, {}};
}

// Only a Restricted policy can answer true: some entry must be the special Root path and its mode
// must satisfy the predicate. With can_read, a Root entry of Read or Write passes; with can_write,
// only a Write entry passes.
bool FileSystemSandboxPolicy::has_root_access(const std::function<bool(FileSystemAccessMode)>& predicate) const {
    if (kind != FileSystemSandboxKind::Restricted) return false;
    return std::any_of(entries.begin(), entries.end(), [&](const FileSystemSandboxEntry& e) {
        const auto* s = as_special(e.path);
        return s && s->kind == Kind::Root && predicate(e.access);
    });
}

// Any Deny entry counts, whatever its path kind, except a SlashTmp denial evaluated under the
// Windows convention.
bool FileSystemSandboxPolicy::has_denied_read_restrictions(PathConvention convention) const {
    if (kind != FileSystemSandboxKind::Restricted) return false;
    return std::any_of(entries.begin(), entries.end(), [&](const FileSystemSandboxEntry& e) {
        if (e.access != FileSystemAccessMode::Deny) return false;
        const auto* s = as_special(e.path);
        // /tmp means nothing on Windows, so denying it restricts nothing there.
        if (s && s->kind == Kind::SlashTmp) return convention != PathConvention::windows;
        return true;
    });
}

bool FileSystemSandboxPolicy::has_full_disk_read_access() const {
    // Unrestricted and ExternalSandbox policies report full read access. A Restricted policy needs
    // a readable Root entry and no counting Deny entry, checked under the native convention.
    if (kind != FileSystemSandboxKind::Restricted) return true;
    return has_root_access(can_read) && !has_denied_read_restrictions();
}

bool FileSystemSandboxPolicy::has_full_disk_write_access(std::optional<PathConvention> convention) const {
    if (kind != FileSystemSandboxKind::Restricted) return true;
    // Entries cannot be matched against each other without a convention, so a Restricted policy
    // then reports no full-disk write.
    if (!convention) return false;
    return has_root_access(can_write) && !has_write_narrowing_entries(*convention);
}

// An entry narrows writes when it is not Write and no other entry cancels it. Example: {Root
// Write, /home Read, /home Write} has no narrowing entry, because the Write on /home overrides the
// Read. {Root Write, /home Deny} narrows, because nothing overrides a Deny.
bool FileSystemSandboxPolicy::has_write_narrowing_entries(PathConvention convention) const {
    if (kind != FileSystemSandboxKind::Restricted) return false;
    return std::any_of(entries.begin(), entries.end(), [&](const FileSystemSandboxEntry& e) {
        if (e.access == FileSystemAccessMode::Write) return false;
        // Glob entries narrow before any override check, so even a Write glob with the same
        // pattern does not cancel a Read glob.
        if (std::holds_alternative<GlobPattern>(e.path)) return true;
        if (const auto* s = as_special(e.path)) {
            switch (s->kind) {
                // A readable Root entry does not narrow; only a denied Root does. Minimal and
                // Unknown entries never narrow.
                case Kind::Root: return e.access == FileSystemAccessMode::Deny;
                case Kind::Minimal:
                case Kind::Unknown: return false;
                case Kind::SlashTmp:
                    if (convention == PathConvention::windows) return false;
                    break;
                case Kind::ProjectRoots:
                case Kind::Tmpdir: break;
            }
        }
        // Concrete paths, ProjectRoots, Tmpdir and a SlashTmp evaluated under POSIX narrow unless
        // another entry writes to the same target.
        return !has_same_target_write_override(e, convention);
    });
}

bool FileSystemSandboxPolicy::has_same_target_write_override(const FileSystemSandboxEntry& entry,
                                                             PathConvention convention) const {
    // Modes are ordered Read < Write < Deny, and the other entry must be Write, so only a Read
    // entry can be overridden; a Deny entry never is.
    return std::any_of(entries.begin(), entries.end(), [&](const FileSystemSandboxEntry& other) {
        return can_write(other.access) && other.access > entry.access &&
               file_system_paths_share_target(other.path, entry.path, convention);
    });
}

bool FileSystemSandboxPolicy::include_platform_defaults() const {
    // Returns true only for a Restricted policy that lacks full-disk read and has a readable
    // Minimal entry.
    if (has_full_disk_read_access() || kind != FileSystemSandboxKind::Restricted) return false;
    return std::any_of(entries.begin(), entries.end(), [](const FileSystemSandboxEntry& e) {
        const auto* s = as_special(e.path);
        return s && s->kind == Kind::Minimal && can_read(e.access);
    });
}

// Only Root and SlashTmp can stand for a concrete URI; every other kind returns false. Root
// matches a URI with a known lexical depth and no parent. SlashTmp matches a POSIX URI one level
// deep whose basename is tmp.
bool special_path_matches_path_uri(const FileSystemSpecialPath& special, const PathUri& uri) {
    switch (special.kind) {
        case Kind::Root: return uri.lexical_depth().has_value() && !uri.parent().has_value();
        case Kind::SlashTmp:
            return uri.infer_path_convention() == PathConvention::posix && uri.lexical_depth() == std::size_t{1} &&
                   uri.basename() == std::optional<std::string>("tmp");
        default: return false;
    }
}

bool file_system_paths_share_target(const FileSystemPath& a, const FileSystemPath& b, PathConvention convention) {
    const auto* ga = std::get_if<GlobPattern>(&a);
    const auto* gb = std::get_if<GlobPattern>(&b);
    // A glob shares a target only with a glob of identical pattern text; it is never compared with
    // concrete or special paths.
    if (ga || gb) return ga && gb && ga->pattern == gb->pattern;
    const auto* sa = as_special(a);
    const auto* sb = as_special(b);
    // Two special paths must have the same kind. ProjectRoots also compares subpath, Unknown
    // compares both path and subpath, and the remaining kinds match on kind alone.
    if (sa && sb) {
        if (sa->kind != sb->kind) return false;
        if (sa->kind == Kind::ProjectRoots) return sa->subpath == sb->subpath;
        if (sa->kind == Kind::Unknown) return sa->path == sb->path && sa->subpath == sb->subpath;
        return true;
    }
    const auto* ua = std::get_if<PathUri>(&a);
    const auto* ub = std::get_if<PathUri>(&b);
    if (ua && ub) return ua->eq(*ub);
    // Here exactly one side is a URI and the other is a special path. The URI must also use the
    // convention under evaluation, so a Windows-style URI never matches Root or SlashTmp while
    // POSIX is being evaluated.
    const PathUri& u = ua ? *ua : *ub;
    const FileSystemSpecialPath& s = sa ? *sa : *sb;
    return u.infer_path_convention() == convention && special_path_matches_path_uri(s, u);
}

// ---- JSON -------------------------------------------------------------------------

Result<PathUri> path_uri_from_raw(std::string_view text) {
    // The text is first read as an AbsolutePathBuf through its JSON reader. Only when that fails
    // is it read as legacy path text, and a failure there is returned as a message.
    if (auto abs = absolute_path_from_json(json::Value(std::string(text)))) return PathUri::from_abs_path(*abs);
    auto legacy = LegacyAppPathString(std::string(text)).to_path_uri();
    if (!legacy) return fail(legacy.error().to_string());
    return *legacy;
}

// Converts the URI to legacy text and reads it back with path_uri_from_raw. If the result differs
// from the original URI, writing fails rather than produce JSON that would reload as a different
// path.
Result<std::string> raw_path_from_uri(const PathUri& uri) {
    std::string text = LegacyAppPathString::from(uri).as_str();
    auto back = path_uri_from_raw(text);
    if (!back || !back->eq(uri)) return fail("permission path cannot be represented losslessly");
    return text;
}

// The fields mirror what special_path_from_json reads: path only for Unknown, and subpath only for
// ProjectRoots and Unknown and only when present.
OrderedJson to_json(const FileSystemSpecialPath& special) {
    OrderedJson out = OrderedJson::object();
    out["kind"] = std::string(kind_name(special.kind));
    if (special.kind == Kind::Unknown) out["path"] = special.path;
    if ((special.kind == Kind::ProjectRoots || special.kind == Kind::Unknown) && special.subpath) {
        out["subpath"] = *special.subpath;
    }
    return out;
}

Result<OrderedJson> to_json(const FileSystemPath& path) {
    OrderedJson out = OrderedJson::object();
    if (const auto* uri = std::get_if<PathUri>(&path)) {
        // Only a concrete URI can fail here, when raw_path_from_uri cannot round-trip it; the
        // failure propagates to the whole entry.
        TRY_ASSIGN(std::string raw, raw_path_from_uri(*uri));
        out["type"] = "path";
        out["path"] = raw;
    } else if (const auto* glob = std::get_if<GlobPattern>(&path)) {
        out["type"] = "glob_pattern";
        out["pattern"] = glob->pattern;
    } else {
        out["type"] = "special";
        out["value"] = to_json(std::get<FileSystemSpecialPath>(path));
    }
    return out;
}

Result<OrderedJson> to_json(const FileSystemSandboxEntry& entry) {
    OrderedJson out = OrderedJson::object();
    // OrderedJson keeps the field order path, access, missing_path_behavior. Skip is the only
    // behaviour, so skip is written whenever the field is set. Access always uses the current
    // names and never writes none.
    TRY_ASSIGN(out["path"], to_json(entry.path));
    out["access"] = std::string(to_string(entry.access));
    if (entry.missing_path_behavior) out["missing_path_behavior"] = "skip";
    return out;
}

OrderedJson to_json(NetworkSandboxPolicy policy) { return is_enabled(policy) ? "enabled" : "restricted"; }

Result<FileSystemAccessMode> access_from_name(std::string_view name) {
    if (name == "read") return FileSystemAccessMode::Read;
    if (name == "write") return FileSystemAccessMode::Write;
    // An older writer called the denying mode "none".
    if (name == "deny" || name == "none") return FileSystemAccessMode::Deny;
    // The error lists only the current names, not the accepted alias.
    return pnl::unexpected(json::unknown_variant(name, {"read", "write", "deny"}));
}

Result<NetworkSandboxPolicy> network_policy_from_name(std::string_view name) {
    if (name == "restricted") return NetworkSandboxPolicy::Restricted;
    if (name == "enabled") return NetworkSandboxPolicy::Enabled;
    return pnl::unexpected(json::unknown_variant(name, {"restricted", "enabled"}));
}

// A current_working_directory kind is read as ProjectRoots and written back as project_roots.
Result<FileSystemSpecialPath> special_path_from_json(json::View value) {
    TRY_ASSIGN(const json::Record r, json::Record::read(value, "FileSystemSpecialPath", {"kind", "subpath", "path"},
                                                        json::UnknownKeys::ignore));
    TRY_ASSIGN(const std::string kind, r.required<std::string>("kind"));
    FileSystemSpecialPath out;
    if (kind == "root") out.kind = Kind::Root;
    else if (kind == "minimal") out.kind = Kind::Minimal;
    // The older name of the project roots.
    else if (kind == "project_roots" || kind == "current_working_directory") out.kind = Kind::ProjectRoots;
    else if (kind == "tmpdir") out.kind = Kind::Tmpdir;
    else if (kind == "slash_tmp") out.kind = Kind::SlashTmp;
    else if (kind == "unknown") out.kind = Kind::Unknown;
    else return pnl::unexpected(json::unknown_variant(kind, {"root", "minimal", "project_roots", "tmpdir", "slash_tmp", "unknown"}));
    // subpath is read only for ProjectRoots and Unknown; for other kinds it is ignored even when
    // present. Unknown also requires path.
    if (out.kind == Kind::ProjectRoots || out.kind == Kind::Unknown) {
        TRY_ASSIGN(out.subpath, r.optional<std::string>("subpath"));
    }
    if (out.kind == Kind::Unknown) {
        TRY_ASSIGN(out.path, r.required<std::string>("path"));
    }
    return out;
}

Result<FileSystemPath> file_system_path_from_json(json::View value) {
    // One record for every form: the "type" tag chooses which fields are read.
    TRY_ASSIGN(const json::Record r, json::Record::read(value, "FileSystemPath", {"type", "path", "pattern", "value"},
                                                        json::UnknownKeys::ignore));
    TRY_ASSIGN(const std::string type, r.required<std::string>("type"));
    if (type == "path") {
        TRY_ASSIGN(const std::string raw, r.required<std::string>("path"));
        TRY_ASSIGN(PathUri uri, path_uri_from_raw(raw));
        return FileSystemPath(std::move(uri));
    }
    if (type == "glob_pattern") {
        TRY_ASSIGN(std::string pattern, r.required<std::string>("pattern"));
        return FileSystemPath(GlobPattern{std::move(pattern)});
    }
    if (type == "special") {
        TRY_ASSIGN(const json::View special_value, r.required<json::View>("value"));
        TRY_ASSIGN(FileSystemSpecialPath special, special_path_from_json(special_value));
        return FileSystemPath(std::move(special));
    }
    return pnl::unexpected(json::unknown_variant(type, {"path", "glob_pattern", "special"}));
}

Result<FileSystemSandboxEntry> entry_from_json(json::View value) {
    TRY_ASSIGN(const json::Record r,
               json::Record::read(value, "FileSystemSandboxEntry", {"path", "access", "missing_path_behavior"},
                                  json::UnknownKeys::ignore));
    TRY_ASSIGN(const json::View path_value, r.required<json::View>("path"));
    // The presence of access is checked before the path is parsed. An entry with a malformed path
    // and no access therefore reports the missing access, not the path error.
    if (!r.find("access")) return pnl::unexpected(r.missing("access"));
    TRY_ASSIGN(FileSystemPath path, file_system_path_from_json(path_value));
    TRY_ASSIGN(const std::string access_name, r.required<std::string>("access"));
    TRY_ASSIGN(const FileSystemAccessMode access, access_from_name(access_name));
    FileSystemSandboxEntry entry{std::move(path), access, std::nullopt};
    TRY_ASSIGN(const std::optional<std::string> missing, r.optional<std::string>("missing_path_behavior"));
    // Only skip is accepted and any other string is an error; an absent field leaves the behaviour
    // unset.
    if (missing) {
        if (*missing != "skip") return pnl::unexpected(json::unknown_variant(*missing, {"skip"}));
        entry.missing_path_behavior = FileSystemSandboxEntryMissingPathBehavior::Skip;
    }
    return entry;
}

}  // namespace pnl::permissions
