// The read-deny matcher: whether the sandbox must refuse reading one path,
// from the Deny entries of a policy (concrete and symbolic places, and glob
// patterns anchored at the working directory or the home folder).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "permissions/glob.hpp"
#include "permissions/materialize.hpp"

namespace pnl::permissions {

struct PreparedReadDenyMatcher {
    std::vector<PathUri> deny_roots;
    std::vector<GlobMatcher> globs;
    // The globs could not be evaluated: every path counts as denied.
    bool deny_all = false;
};

// Errors of this module are plain texts.
template <class T>
using TextResult = pnl::expected<T, std::string>;

// The deny-read glob texts of the policy, made absolute against the working
// directory or (for `~/...`) the home folder.
[[nodiscard]] TextResult<std::vector<std::string>> deny_read_globs(const FileSystemSandboxPolicy& policy,
                                                                   const PolicyResolutionContext& context);
// `\` becomes `/` under Windows; matching ignores case there.
[[nodiscard]] Result<GlobMatcher> build_glob_matcher(std::string_view pattern, PathConvention convention);

class ReadDenyMatcher {
public:
    // No matcher when the policy denies no reads; strict about globs that
    // cannot be resolved or compiled.
    [[nodiscard]] static TextResult<std::optional<ReadDenyMatcher>> try_new_for_local_paths(
        const FileSystemSandboxPolicy& policy, std::string_view cwd);
    // As above, but an unusable glob denies every path instead of failing.
    [[nodiscard]] static TextResult<std::optional<ReadDenyMatcher>> build(const FileSystemSandboxPolicy& policy,
                                                                         std::string_view cwd, bool strict);

    // A filesystem root also counts as denied when a deny glob could match
    // one of its direct children, or anything below a child that a wildcard
    // chooses: the sandbox could no longer read the root as a whole.
    [[nodiscard]] bool is_local_path_read_denied(std::string_view path) const;
    [[nodiscard]] const PreparedReadDenyMatcher& prepared() const { return prepared_; }

private:
    ReadDenyMatcher(AbsolutePathBuf cwd, PathUri cwd_uri) : cwd_(std::move(cwd)), cwd_uri_(std::move(cwd_uri)) {}
    AbsolutePathBuf cwd_;
    PathUri cwd_uri_;
    std::optional<PathUri> home_;
    std::vector<PathUri> temporary_directories_;
    PreparedReadDenyMatcher prepared_;
};

}  // namespace pnl::permissions
