/*
 * Builds a read-deny matcher from a policy's Deny entries and answers whether a local path may not
 * be read. build resolves deny entries into deny roots against a context of the working directory,
 * home and temporary directories. It then makes each deny glob absolute (deny_read_globs) and
 * compiles it (build_glob_matcher). A glob that cannot be resolved or compiled fails strict
 * construction, but in lenient construction it sets deny_all. The query treats any path it cannot
 * resolve or compare as denied.
 */
#include "permissions/read_deny.hpp"

namespace pnl::permissions {

Result<GlobMatcher> build_glob_matcher(std::string_view pattern, PathConvention convention) {
    const bool windows = convention == PathConvention::windows;
    std::string text(pattern);
    // Under Windows a backslash is a separator, so it is turned into '/' and backslash escaping is
    // switched off; elsewhere a backslash escapes the next character.
    if (windows) {
        for (char& c : text) {
            if (c == '\\') c = '/';
        }
    }
    return GlobMatcher::compile(text, GlobOptions{.backslash_escape = !windows, .case_insensitive = windows});
}

TextResult<std::vector<std::string>> deny_read_globs(const FileSystemSandboxPolicy& policy,
                                                     const PolicyResolutionContext& context) {
    std::vector<std::string> out;
    const auto convention = context.cwd.infer_path_convention();
    // A glob cannot be anchored without knowing how the working directory spells paths, so this
    // fails the whole call.
    if (!convention) return pnl::unexpected(std::string("unable to infer the path convention of the working directory"));
    const bool windows = *convention == PathConvention::windows;
    for (const auto& entry : policy.entries) {
        const auto* glob = std::get_if<GlobPattern>(&entry.path);
        // Only glob-pattern entries with Deny access are turned into texts; concrete and special
        // paths become deny roots in build.
        if (glob == nullptr || entry.access != FileSystemAccessMode::Deny) continue;
        const std::string& text = glob->pattern;
        PathUri base = context.cwd;
        std::string_view rest = text;
        if (text.starts_with("~/") || (windows && text.starts_with("~\\"))) {
            if (!context.home) {
                return pnl::unexpected("unable to resolve deny-read glob pattern `" + text + "` without executor home");
            }
            base = *context.home;
            rest.remove_prefix(1);
            while (!rest.empty() && (rest.front() == '/' || (windows && rest.front() == '\\'))) rest.remove_prefix(1);
        }
        // Only a pattern that is not already an absolute native path needs its base validated as a
        // glob directory.
        if (!PathUri::from_absolute_native_path(rest, *convention)) {
            auto valid = validate_glob_directory(base, *convention);
            if (!valid) return pnl::unexpected(valid.error().to_string());
        }
        auto joined = base.join(rest);
        if (!joined) return pnl::unexpected("unable to resolve deny-read glob pattern `" + text + "`");
        out.push_back(joined->inferred_native_path_string());
    }
    return out;
}

TextResult<std::optional<ReadDenyMatcher>> ReadDenyMatcher::try_new_for_local_paths(const FileSystemSandboxPolicy& policy,
                                                                                    std::string_view cwd) {
    return build(policy, cwd, true);
}

TextResult<std::optional<ReadDenyMatcher>> ReadDenyMatcher::build(const FileSystemSandboxPolicy& policy,
                                                                  std::string_view cwd, bool strict) {
    // A policy without read denials yields no matcher rather than an error.
    if (!policy.has_denied_read_restrictions()) return std::optional<ReadDenyMatcher>();
    auto abs_cwd = AbsolutePathBuf::from_absolute_path(cwd);
    if (!abs_cwd) return pnl::unexpected("invalid read-deny cwd: " + abs_cwd.error().display_chain());
    ReadDenyMatcher m(*abs_cwd, PathUri::from_abs_path(*abs_cwd));
    // When home cannot be found, home_ stays empty, and any "~/" glob then fails strict
    // construction or sets deny_all.
    if (auto h = PathUri::from_host_native_path("~")) m.home_ = std::move(*h);
    m.temporary_directories_ = temporary_directories_from_env();
    const PolicyResolutionContext context{m.cwd_uri_, {m.cwd_uri_}, m.home_, m.temporary_directories_};

    const auto root = file_system_root(context);
    for (auto& [uri, access] : resolved_entries(policy, context)) {
        if (access != FileSystemAccessMode::Deny) continue;
        // Denying the whole drive of the working directory would deny the
        // reads the sandbox needs to work at all; it is not a deny root.
        if (root && uri.eq(*root)) continue;
        m.prepared_.deny_roots.push_back(std::move(uri));
    }
    const auto convention = m.cwd_uri_.infer_path_convention();
    // Without a path convention no glob can be matched, so every read is denied, and the globs are
    // not read at all.
    if (!convention) {
        m.prepared_.deny_all = true;
        return std::optional<ReadDenyMatcher>(std::move(m));
    }
    auto globs = deny_read_globs(policy, context);
    if (!globs) {
        if (strict) return pnl::unexpected(globs.error());
        m.prepared_.deny_all = true;
        return std::optional<ReadDenyMatcher>(std::move(m));
    }
    // In lenient mode a bad pattern sets deny_all, and the remaining patterns are still compiled.
    for (const auto& pattern : *globs) {
        auto compiled = build_glob_matcher(pattern, *convention);
        if (!compiled) {
            if (strict) {
                return pnl::unexpected("invalid deny-read glob pattern `" + pattern + "`: " + compiled.error().message());
            }
            m.prepared_.deny_all = true;
            continue;
        }
        m.prepared_.globs.push_back(std::move(*compiled));
    }
    return std::optional<ReadDenyMatcher>(std::move(m));
}

bool ReadDenyMatcher::is_local_path_read_denied(std::string_view path) const {
    // Relative paths are resolved against the stored working directory; a path that cannot be
    // resolved is refused.
    auto candidate = resolve_candidate_path(path, cwd_);
    if (!candidate) return true;
    const PathUri uri = PathUri::from_abs_path(*candidate);
    const auto convention = cwd_uri_.infer_path_convention();
    // A path in a different convention from the working directory, such as a Windows path next to
    // a POSIX cwd, cannot be compared and is refused.
    if (!convention || uri.infer_path_convention() != convention) return true;
    if (!uri.lexical_depth() || !cwd_uri_.lexical_depth()) return true;
    // These fail-closed checks run before deny_all, so they answer the same whichever way it is
    // set.
    if (prepared_.deny_all) return true;
    for (const auto& root : prepared_.deny_roots) {
        if (uri.starts_with(root)) return true;
    }
    std::string text;
    // The candidate is put in the same spelling the patterns were compiled in: forward slashes on
    // Windows, decoded path bytes elsewhere.
    if (*convention == PathConvention::windows) {
        text = uri.inferred_native_path_string();
        for (char& c : text) {
            if (c == '\\') c = '/';
        }
    } else {
        text = uri.decoded_path_bytes();
    }
    // A filesystem root is read through what it holds: a pattern that could
    // match one of its children, or anything below a child it picks by a
    // wildcard (`C:/*`, `C:/?*`, `C:/{*,x}`, `C:/*/**`), takes the root away
    // as surely as denying the root itself, even when it cannot match the
    // root's own text.
    const bool is_root = !candidate->parent().has_value();
    for (const auto& glob : prepared_.globs) {
        if (glob.matches(text)) return true;
        if (is_root && glob.could_match_children_of(text)) return true;
    }
    return false;
}

}  // namespace pnl::permissions
