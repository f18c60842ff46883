/*
 * Turns the symbolic entries of a filesystem sandbox policy into concrete places and decides
 * access for one path at a time. `resolved_entries` places root, project-root, temporary-directory
 * and `/tmp` entries against a `PolicyResolutionContext`, and the matcher caches the result with
 * each entry's depth. For a path, the deepest covering entry wins, and writes into protected
 * metadata folders under a writable entry also need a grant on or inside that folder. The free
 * functions build a throwaway matcher for each question. Project-root materialisation instead
 * rewrites the policy once, making one entry per root.
 */
#include "permissions/materialize.hpp"

#include <algorithm>

#include "os/env.hpp"

namespace pnl::permissions {
namespace {

using SKind = FileSystemSpecialPath::Kind;


}  // namespace

// At most one directory: an unset or empty TMPDIR, or one that is not absolute, gives an empty
// list rather than an error.
std::vector<PathUri> temporary_directories_from_env() {
    std::vector<PathUri> out;
    const auto tmpdir = os::env_var(kTmpdirVariable);
    if (!tmpdir || tmpdir->empty()) return out;
    if (auto abs = AbsolutePathBuf::from_absolute_path(*tmpdir)) out.push_back(PathUri::from_abs_path(*abs));
    return out;
}

// A home directory that cannot be converted from "~" leaves `home` empty; only a working directory
// that cannot be made absolute fails the whole context.
std::optional<LocalPolicyContext> LocalPolicyContext::make(std::string_view cwd) {
    auto abs = AbsolutePathBuf::from_absolute_path(cwd);
    if (!abs) return std::nullopt;
    std::optional<PathUri> home;
    if (auto h = PathUri::from_host_native_path("~")) home = std::move(*h);
    return LocalPolicyContext{PathUri::from_abs_path(*abs), std::move(home), temporary_directories_from_env()};
}

// `temporary_directories` is always engaged here, possibly with an empty list, so Tmpdir entries
// resolve against the environment and never fall into the unknown case.
PolicyResolutionContext LocalPolicyContext::view() const { return {cwd, {cwd}, home, temporary_directories}; }

std::optional<PathUri> file_system_root(const PolicyResolutionContext& context) {
    // `!` tests whether the optional holds a value, not the depth itself, so a working directory
    // at depth 0 still has a root: the directory itself.
    if (!context.cwd.lexical_depth()) return std::nullopt;
    // The last ancestor, reached one parent at a time so that a deep working
    // directory is never held once per level.
    PathUri root = context.cwd;
    while (auto parent = root.parent()) root = std::move(*parent);
    return root;
}

// Entries come out in policy order. Globs, Minimal and Unknown entries add nothing. A working
// directory with no inferable convention keeps only entries that have none either.
std::vector<ResolvedEntry> resolved_entries(const FileSystemSandboxPolicy& policy, const PolicyResolutionContext& context) {
    std::vector<ResolvedEntry> out;
    const auto convention = context.cwd.infer_path_convention();
    auto add = [&](const PathUri& uri, FileSystemAccessMode access) {
        // A place written in the other syntax cannot be the place of a path
        // in this one.
        if (uri.infer_path_convention() == convention) out.emplace_back(uri, access);
    };
    for (const auto& entry : policy.entries) {
        if (const auto* uri = std::get_if<PathUri>(&entry.path)) {
            add(*uri, entry.access);
            continue;
        }
        const auto* special = as_special(entry.path);
        if (special == nullptr) continue;  // globs act through the read-deny matcher only
        switch (special->kind) {
            case SKind::Root:
                if (auto root = file_system_root(context)) add(*root, entry.access);
                break;
            case SKind::ProjectRoots:
                for (const auto& root : context.project_roots) {
                    // A subpath that fails to join adds nothing for that root instead of granting
                    // or denying the root itself.
                    if (!special->subpath) {
                        add(root, entry.access);
                    } else if (auto joined = root.join(*special->subpath)) {
                        add(*joined, entry.access);
                    }
                }
                break;
            case SKind::Tmpdir:
                // An absent list means the temporary directories are unknown, and Tmpdir entries
                // then resolve to nothing.
                if (context.temporary_directories) {
                    for (const auto& t : *context.temporary_directories) add(t, entry.access);
                }
                break;
            case SKind::SlashTmp:
                // `/tmp` only has meaning for POSIX. `join` with absolute text replaces the base
                // entirely, so the result is `/tmp` itself and not a child of the working
                // directory.
                if (convention == PathConvention::posix) {
                    if (auto tmp = context.cwd.join("/tmp")) add(*tmp, entry.access);
                }
                break;
            case SKind::Minimal:
            case SKind::Unknown:
                break;
        }
    }
    return out;
}

// ---- the matcher ---------------------------------------------------------------

LocalFileSystemPolicyMatcher::LocalFileSystemPolicyMatcher(FileSystemSandboxPolicy policy, PolicyResolutionContext context,
                                                           bool with_metadata)
    : policy_(std::move(policy)), context_(std::move(context)) {
    // Depths are measured once here because `resolve_access` compares them for every entry on
    // every call.
    convention_ = context_.cwd.infer_path_convention();
    cwd_depth_ = context_.cwd.lexical_depth();
    for (auto& [uri, access] : resolved_entries(policy_, context_)) {
        auto depth = uri.lexical_depth();
        entries_.push_back({std::move(uri), access, depth});
    }
    // Computed even when metadata is skipped, because `can_write_path` consults it before the
    // metadata check.
    full_disk_write_ = policy_.has_full_disk_write_access(convention_);
    if (policy_.kind != FileSystemSandboxKind::Restricted || !with_metadata) return;
    // Each writable entry is crossed with each protected name. A name that cannot be joined as a
    // descendant (an opaque entry, say) adds nothing.
    for (const auto& e : entries_) {
        if (!can_write(e.access)) continue;
        for (std::string_view name : kProtectedMetadataNames) {
            if (auto metadata = e.uri.join_descendant(name)) metadata_.emplace_back(std::move(*metadata), name);
        }
    }
}

FileSystemAccessMode LocalFileSystemPolicyMatcher::resolve_access(const PathUri& uri) const {
    // Only a Restricted policy limits anything; every other kind answers Write for every path.
    if (policy_.kind != FileSystemSandboxKind::Restricted) return FileSystemAccessMode::Write;
    if (!convention_ || uri.infer_path_convention() != convention_ || !uri.lexical_depth() || !cwd_depth_) {
        return FileSystemAccessMode::Deny;
    }
    // The covering entry with the greatest depth wins. At equal depth, the access that compares
    // greater as a `FileSystemAccessMode` wins, because the pair is ordered depth first. For
    // example, with `/` Read (depth 0) and `/home/u` Write (depth 2), `/home/u/x` gets Write and
    // `/etc` gets Read.
    std::optional<std::pair<std::size_t, FileSystemAccessMode>> best;
    for (const auto& e : entries_) {
        // Opaque entries have no depth, so this skip must come before the depth check or every
        // decision would become Deny.
        if (e.uri.is_opaque()) continue;
        // An entry whose extent cannot be measured could cover anything.
        if (!e.depth) return FileSystemAccessMode::Deny;
        if (!uri.starts_with(e.uri)) continue;
        const std::pair<std::size_t, FileSystemAccessMode> key{*e.depth, e.access};
        if (!best || key > *best) best = key;
    }
    // No covering entry, including the case of a policy with no entries, gives Deny.
    return best ? best->second : FileSystemAccessMode::Deny;
}

// Only the first metadata place that contains `uri` is considered, in entry order and then name
// order. For example, with `/repo` Write, a write to `/repo/.git/config` returns ".git", unless an
// entry such as `/repo/.git` Write covers the path and lies inside `/repo/.git`.
std::optional<std::string> LocalFileSystemPolicyMatcher::metadata_write_denial(const PathUri& uri) const {
    for (const auto& [metadata, name] : metadata_) {
        if (!uri.starts_with(metadata)) continue;
        // A writable entry on or inside the metadata folder itself is a
        // deliberate grant.
        for (const auto& grant : entries_) {
            if (can_write(grant.access) && uri.starts_with(grant.uri) && grant.uri.starts_with(metadata)) {
                return std::nullopt;
            }
        }
        return std::string(name);
    }
    return std::nullopt;
}

bool LocalFileSystemPolicyMatcher::can_write_path(const PathUri& uri) const {
    if (resolve_access(uri) != FileSystemAccessMode::Write) return false;
    // Full-disk write skips the metadata refusal entirely.
    if (full_disk_write_) return true;
    return !metadata_write_denial(uri).has_value();
}

LocalFileSystemPolicyMatcher prepare_local_matching(const FileSystemSandboxPolicy& policy,
                                                    const PolicyResolutionContext& context) {
    // The matcher is built with metadata on, since both `can_write_path` and
    // `metadata_write_denial` need it.
    return LocalFileSystemPolicyMatcher(policy, context);
}

FileSystemAccessMode resolve_access(const FileSystemSandboxPolicy& policy, const PathUri& uri,
                                    const PolicyResolutionContext& context) {
    // Metadata is off because only the access mode is asked for.
    return LocalFileSystemPolicyMatcher(policy, context, false).resolve_access(uri);
}

bool can_write_path(const FileSystemSandboxPolicy& policy, const PathUri& uri, const PolicyResolutionContext& context) {
    return prepare_local_matching(policy, context).can_write_path(uri);
}

std::optional<std::string> metadata_write_denial(const FileSystemSandboxPolicy& policy, const PathUri& uri,
                                                 const PolicyResolutionContext& context) {
    return prepare_local_matching(policy, context).metadata_write_denial(uri);
}

bool has_full_disk_write_access_with_context(const FileSystemSandboxPolicy& policy,
                                             const PolicyResolutionContext& context) {
    // Needs no matcher: only the convention of the working directory matters.
    return policy.has_full_disk_write_access(context.cwd.infer_path_convention());
}

// ---- local paths ------------------------------------------------------------------

std::optional<AbsolutePathBuf> resolve_candidate_path(std::string_view path, const AbsolutePathBuf& cwd) {
    // Absoluteness is judged by the Windows path parser; an absolute path that fails the checked
    // conversion gives nullopt and is never joined onto `cwd`.
    if (WindowsPath::parse(path).is_absolute()) {
        auto abs = AbsolutePathBuf::from_absolute_path_checked(path);
        if (!abs) return std::nullopt;
        return *abs;
    }
    return cwd.join(path);
}

std::optional<AbsolutePathBuf> resolve_candidate_path(std::string_view path, std::string_view cwd) {
    auto abs_cwd = AbsolutePathBuf::from_absolute_path(cwd);
    if (!abs_cwd) return std::nullopt;
    return resolve_candidate_path(path, *abs_cwd);
}

FileSystemAccessMode resolve_access_for_local_path_with_cwd(const FileSystemSandboxPolicy& policy, std::string_view path,
                                                            std::string_view cwd) {
    const LocalPolicyFn<FileSystemAccessMode> f = [](const FileSystemSandboxPolicy& p, const PathUri& uri,
                                                     const PolicyResolutionContext& ctx) {
        return resolve_access(p, uri, ctx);
    };
    // Any failure to make `cwd`, `path` or the context absolute falls back to Deny.
    return with_local_policy_context(path, cwd, policy, f).value_or(FileSystemAccessMode::Deny);
}

bool can_read_local_path_with_cwd(const FileSystemSandboxPolicy& policy, std::string_view path, std::string_view cwd) {
    return can_read(resolve_access_for_local_path_with_cwd(policy, path, cwd));
}

// ---- project roots -------------------------------------------------------------------

std::optional<PathUri> resolve_scoped_workspace_path(const PathUri& root, std::string_view subpath) {
    // A root with no inferable convention (an opaque one) places nothing.
    const auto convention = root.infer_path_convention();
    if (!convention) return std::nullopt;
    const bool windows = *convention == PathConvention::windows;
    if (subpath.starts_with('/') || (windows && subpath.starts_with('\\'))) return std::nullopt;
    // `..` and `.` are refused outright rather than applied, and a Windows colon could name a
    // drive or a stream. For example, `C:x` is refused.
    for (auto seg : path_segments(*convention, subpath)) {
        if (seg == "." || seg == "..") return std::nullopt;
        if (windows && seg.find(':') != std::string_view::npos) return std::nullopt;
    }
    auto joined = root.join(subpath);
    // A final guard: the joined place must still lie under the root.
    if (!joined || !joined->starts_with(root)) return std::nullopt;
    return *joined;
}

std::optional<FileSystemSandboxPolicy> try_materialize_project_roots_with_path_uris(const FileSystemSandboxPolicy& policy,
                                                                                     const std::vector<PathUri>& roots) {
    std::vector<FileSystemSandboxEntry> out;
    for (const auto& entry : policy.entries) {
        const auto* special = as_special(entry.path);
        const auto* glob = std::get_if<GlobPattern>(&entry.path);
        const bool project = special && special->kind == SKind::ProjectRoots;
        const bool project_glob = glob && glob->pattern.starts_with(kProjectRootsGlobPrefix);
        if (!project && !project_glob) {
            out.push_back(entry);
            continue;
        }
        std::optional<std::string> scoped;
        if (project) scoped = special->subpath;
        else scoped = glob->pattern.substr(kProjectRootsGlobPrefix.size());

        // The whole materialisation fails as soon as one root has a convention under which the
        // denied scope is home-relative (`~`, `~/x`).
        if (entry.access == FileSystemAccessMode::Deny && scoped) {
            for (const auto& root : roots) {
                const auto convention = root.infer_path_convention();
                // A denied home-relative place cannot be placed under a root;
                // granting the rest without that denial would widen access.
                if (convention && home_relative_suffix(*convention, *scoped)) return std::nullopt;
            }
        }
        for (const auto& root : roots) {
            std::optional<PathUri> target;
            const auto convention = root.infer_path_convention();
            // A glob can only be placed under a root whose native text renders as a configuration
            // path without glob metacharacters.
            const bool glob_usable = !project_glob || (convention && validate_glob_directory(root, *convention));
            // A project entry with no subpath targets the root itself.
            if (glob_usable) target = scoped ? resolve_scoped_workspace_path(root, *scoped) : std::optional<PathUri>(root);
            // The entry starts out as the whole root. The unplaceable branch keeps that path and
            // only changes its access to Deny.
            FileSystemSandboxEntry produced{root, entry.access, entry.missing_path_behavior};
            if (!target) {
                // A grant that cannot be placed is dropped; a read or deny rule
                // that cannot be placed denies the whole root.
                if (can_write(entry.access)) continue;
                produced.access = FileSystemAccessMode::Deny;
            } else if (project_glob) {
                produced.path = GlobPattern{target->inferred_native_path_string()};
            } else {
                produced.path = *target;
            }
            out.push_back(std::move(produced));
        }
    }
    FileSystemSandboxPolicy result = policy;
    result.entries = std::move(out);
    return result;
}

FileSystemSandboxPolicy materialize_project_roots_with_path_uris(const FileSystemSandboxPolicy& policy,
                                                                 const std::vector<PathUri>& roots) {
    // A failed materialisation yields a restricted policy with no entries, which `resolve_access`
    // answers with Deny for every path.
    if (auto p = try_materialize_project_roots_with_path_uris(policy, roots)) return std::move(*p);
    return FileSystemSandboxPolicy::restricted({});
}

FileSystemSandboxPolicy materialize_project_roots_with_workspace_roots(const FileSystemSandboxPolicy& policy,
                                                                       const std::vector<AbsolutePathBuf>& roots) {
    std::vector<PathUri> uris;
    for (const auto& r : roots) uris.push_back(PathUri::from_abs_path(r));
    return materialize_project_roots_with_path_uris(policy, uris);
}

}  // namespace pnl::permissions
