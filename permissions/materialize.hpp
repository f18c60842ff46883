// Concrete places for the symbolic entries of a filesystem policy, and the
// access decision for one path. Two ways in: materialising project-root
// entries against a known list of workspace roots (once, when the sandbox
// accepts a profile), and resolving every symbolic entry against a context
// built from a working directory (for each decision). Every decision falls
// back to the restrictive answer when something cannot be resolved.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "permissions/policy.hpp"

namespace pnl::permissions {

// Writes into these, directly under a writable place, stay refused unless an
// entry names the folder itself (repository and tool metadata).
inline constexpr std::array<std::string_view, 4> kProtectedMetadataNames = {".git", ".agents", ".quarn", ".aws"};
inline constexpr std::string_view kProjectRootsGlobPrefix = "quarn-project-roots://";
inline constexpr std::string_view kTmpdirVariable = "TMPDIR";

struct PolicyResolutionContext {
    PathUri cwd;
    std::vector<PathUri> project_roots;
    std::optional<PathUri> home;
    std::optional<std::vector<PathUri>> temporary_directories;
};

struct LocalPolicyContext {
    PathUri cwd;
    std::optional<PathUri> home;
    std::vector<PathUri> temporary_directories;

    // nullopt when the working directory cannot be made absolute.
    [[nodiscard]] static std::optional<LocalPolicyContext> make(std::string_view cwd);
    // The project roots are the working directory alone.
    [[nodiscard]] PolicyResolutionContext view() const;
};

// The temporary directories of a context: "TMPDIR" when set, non-empty and
// absolutisable.
[[nodiscard]] std::vector<PathUri> temporary_directories_from_env();

using ResolvedEntry = std::pair<PathUri, FileSystemAccessMode>;

[[nodiscard]] std::optional<PathUri> file_system_root(const PolicyResolutionContext& context);
[[nodiscard]] std::vector<ResolvedEntry> resolved_entries(const FileSystemSandboxPolicy& policy,
                                                          const PolicyResolutionContext& context);

[[nodiscard]] FileSystemAccessMode resolve_access(const FileSystemSandboxPolicy& policy, const PathUri& uri,
                                                  const PolicyResolutionContext& context);
[[nodiscard]] bool can_write_path(const FileSystemSandboxPolicy& policy, const PathUri& uri,
                                  const PolicyResolutionContext& context);
// The protected name that refuses a write to `uri`, if any.
[[nodiscard]] std::optional<std::string> metadata_write_denial(const FileSystemSandboxPolicy& policy, const PathUri& uri,
                                                               const PolicyResolutionContext& context);
[[nodiscard]] bool has_full_disk_write_access_with_context(const FileSystemSandboxPolicy& policy,
                                                           const PolicyResolutionContext& context);

// A policy with its context, resolved once for many decisions.
class LocalFileSystemPolicyMatcher {
public:
    // `with_metadata` false prepares access decisions only (no write checks),
    // for a caller that asks one question and throws the matcher away.
    LocalFileSystemPolicyMatcher(FileSystemSandboxPolicy policy, PolicyResolutionContext context,
                                 bool with_metadata = true);
    [[nodiscard]] FileSystemAccessMode resolve_access(const PathUri& uri) const;
    [[nodiscard]] bool can_write_path(const PathUri& uri) const;
    [[nodiscard]] std::optional<std::string> metadata_write_denial(const PathUri& uri) const;
    [[nodiscard]] const PolicyResolutionContext& context() const { return context_; }
    [[nodiscard]] const FileSystemSandboxPolicy& policy() const { return policy_; }

private:
    struct Prepared {
        PathUri uri;
        FileSystemAccessMode access;
        std::optional<std::size_t> depth;
    };
    FileSystemSandboxPolicy policy_;
    PolicyResolutionContext context_;
    std::optional<PathConvention> convention_;
    std::optional<std::size_t> cwd_depth_;
    std::vector<Prepared> entries_;
    // Each writable entry joined with each protected name, in entry order
    // and then name order: the places whose writes need a deliberate grant.
    std::vector<std::pair<PathUri, std::string_view>> metadata_;
    bool full_disk_write_ = false;
};

[[nodiscard]] LocalFileSystemPolicyMatcher prepare_local_matching(const FileSystemSandboxPolicy& policy,
                                                                  const PolicyResolutionContext& context);

// ---- local paths ---------------------------------------------------------------

// An absolute `path` as it is; a relative one joined onto the working
// directory with `..` applied lexically.
[[nodiscard]] std::optional<AbsolutePathBuf> resolve_candidate_path(std::string_view path, std::string_view cwd);
[[nodiscard]] std::optional<AbsolutePathBuf> resolve_candidate_path(std::string_view path, const AbsolutePathBuf& cwd);

template <class T>
using LocalPolicyFn =
    std::function<T(const FileSystemSandboxPolicy&, const PathUri&, const PolicyResolutionContext&)>;

template <class T>
[[nodiscard]] std::optional<T> with_local_policy_context(std::string_view path, std::string_view cwd,
                                                         const FileSystemSandboxPolicy& policy,
                                                         const LocalPolicyFn<T>& f) {
    auto abs_cwd = AbsolutePathBuf::from_absolute_path(cwd);
    if (!abs_cwd) return std::nullopt;
    auto candidate = resolve_candidate_path(path, *abs_cwd);
    if (!candidate) return std::nullopt;
    const PathUri uri = PathUri::from_abs_path(*candidate);
    auto context = LocalPolicyContext::make(cwd);
    if (!context) return std::nullopt;
    return f(policy, uri, context->view());
}

[[nodiscard]] FileSystemAccessMode resolve_access_for_local_path_with_cwd(const FileSystemSandboxPolicy& policy,
                                                                          std::string_view path, std::string_view cwd);
[[nodiscard]] bool can_read_local_path_with_cwd(const FileSystemSandboxPolicy& policy, std::string_view path,
                                                std::string_view cwd);

// ---- project roots ---------------------------------------------------------------

// nullopt when a denied home-relative scope would have to be placed under a
// project root (that rule cannot be honoured, so nothing may be granted).
[[nodiscard]] std::optional<FileSystemSandboxPolicy> try_materialize_project_roots_with_path_uris(
    const FileSystemSandboxPolicy& policy, const std::vector<PathUri>& roots);
// As above; a failed materialisation gives a restricted policy with no entries.
[[nodiscard]] FileSystemSandboxPolicy materialize_project_roots_with_path_uris(const FileSystemSandboxPolicy& policy,
                                                                               const std::vector<PathUri>& roots);
[[nodiscard]] FileSystemSandboxPolicy materialize_project_roots_with_workspace_roots(
    const FileSystemSandboxPolicy& policy, const std::vector<AbsolutePathBuf>& roots);
// `subpath` under `root`, refused when it is rooted, holds `.`, `..` or (for
// Windows) a colon, or would leave the root.
[[nodiscard]] std::optional<PathUri> resolve_scoped_workspace_path(const PathUri& root, std::string_view subpath);

}  // namespace pnl::permissions
