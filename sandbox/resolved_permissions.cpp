/*
 * Turns a permission profile into the form the Windows sandbox enforces, then answers per-spawn
 * questions against it. Construction refuses profiles that are not managed and filesystems that
 * are not restricted. The workspace variant replaces the stored policy with one whose project-root
 * entries are materialised for the given roots. Writable roots are computed from a copy of the
 * policy whose temporary-folder entries are resolved from the spawn's environment, and the last
 * answer is memoised under a mutex. uses_write_capabilities_for_cwd only asks whether that answer
 * is non-empty.
 */
#include "sandbox/resolved_permissions.hpp"

#include <algorithm>

#include "common/ascii.hpp"
#include "permissions/materialize.hpp"
#include "permissions/read_deny.hpp"
#include "permissions/roots.hpp"

namespace pnl::sandbox {

using permissions::AbsolutePathBuf;
using permissions::FileSystemSandboxEntry;
using permissions::FileSystemSandboxKind;
using permissions::FileSystemSandboxPolicy;
using permissions::FileSystemSpecialPath;
using permissions::PermissionProfile;

namespace {

const FileSystemSpecialPath* special_of(const FileSystemSandboxEntry& entry) {
    return std::get_if<FileSystemSpecialPath>(&entry.path);
}

// The last of the working directory's ancestors, when it has any.
std::optional<AbsolutePathBuf> filesystem_root_of(std::string_view cwd) {
    // A cwd that is not an absolute path, or one with no ancestors, yields nullopt.
    // has_symbolic_root_read_access then answers false and the elevated check fails.
    auto path = AbsolutePathBuf::from_absolute_path(cwd);
    if (!path) return std::nullopt;
    auto ancestors = path->ancestors();
    if (ancestors.empty()) return std::nullopt;
    return ancestors.back();
}

}  // namespace

Result<ResolvedWindowsSandboxPermissions> ResolvedWindowsSandboxPermissions::try_from_permission_profile(
    const PermissionProfile& profile) {
    if (profile.kind != PermissionProfile::Kind::Managed) return fail(std::string(kOnlyManagedProfiles));
    auto [fs, network] = profile.to_runtime_permissions();
    if (fs.kind != FileSystemSandboxKind::Restricted) return fail(std::string(kOnlyRestrictedFileSystem));
    return ResolvedWindowsSandboxPermissions(std::move(fs), network);
}

Result<ResolvedWindowsSandboxPermissions> ResolvedWindowsSandboxPermissions::try_from_permission_profile_for_workspace_roots(
    const PermissionProfile& profile, const std::vector<AbsolutePathBuf>& workspace_roots) {
    TRY_ASSIGN(auto resolved, try_from_permission_profile(profile));
    resolved.file_system_ = permissions::materialize_project_roots_with_workspace_roots(resolved.file_system_, workspace_roots);
    return resolved;
}

std::vector<std::string> ResolvedWindowsSandboxPermissions::readable_roots_for_cwd(std::string_view cwd) const {
    std::vector<std::string> out;
    for (const AbsolutePathBuf& root : permissions::get_readable_roots_with_cwd(file_system_, cwd)) out.push_back(root.as_str());
    return out;
}

std::vector<WindowsWritableRoot> ResolvedWindowsSandboxPermissions::writable_roots_for_cwd(
    std::string_view cwd, const Environment& environment) const {
    // The lock is released while computing, so two threads that miss at once both compute and the
    // later store wins. A hit returns a copy of the stored roots. The key is the exact cwd text
    // together with an equal environment.
    auto& memo = writable_roots_memo_;
    {
        const std::lock_guard lock(memo.mutex);
        if (memo.last && memo.last->cwd == cwd && memo.last->environment == environment) return memo.last->roots;
    }
    std::vector<WindowsWritableRoot> roots = compute_writable_roots_for_cwd(cwd, environment);
    const std::lock_guard lock(memo.mutex);
    memo.last = WritableRootsMemo::Entry{std::string(cwd), environment, roots};
    return roots;
}

std::vector<WindowsWritableRoot> ResolvedWindowsSandboxPermissions::compute_writable_roots_for_cwd(
    std::string_view cwd, const Environment& environment) const {
    // Works on a copy, so that resolving temporary folders for one environment never changes the
    // stored policy that later calls resolve again.
    FileSystemSandboxPolicy policy = file_system_;
    resolve_workload_temp_paths(policy, environment);
    std::vector<WindowsWritableRoot> out;
    for (const auto& writable : permissions::get_writable_roots_with_cwd(policy, cwd)) {
        WindowsWritableRoot root{writable.root.as_str(), {}};
        for (const auto& sub : writable.read_only_subpaths) root.read_only_subpaths.push_back(sub.as_str());
        out.push_back(std::move(root));
    }
    return out;
}

bool ResolvedWindowsSandboxPermissions::uses_write_capabilities_for_cwd(std::string_view cwd,
                                                                        const Environment& environment) const {
    return !writable_roots_for_cwd(cwd, environment).empty();
}

bool ResolvedWindowsSandboxPermissions::has_symbolic_root_read_access(std::string_view cwd) const {
    // A readable root in the policy is not enough. An explicit Root special entry with read access
    // must exist, and the cwd's filesystem root must still be readable once the rest of the policy
    // is applied.
    const bool root_entry = std::any_of(file_system_.entries.begin(), file_system_.entries.end(), [](const auto& e) {
        const auto* special = special_of(e);
        return special != nullptr && special->kind == FileSystemSpecialPath::Kind::Root && permissions::can_read(e.access);
    });
    if (!root_entry) return false;
    const auto root = filesystem_root_of(cwd);
    return root && permissions::can_read_local_path_with_cwd(file_system_, root->as_str(), cwd);
}

Result<void> ResolvedWindowsSandboxPermissions::validate_elevated_filesystem_policy(std::string_view cwd) const {
    const auto root = filesystem_root_of(cwd);
    if (!root) return fail(std::string(kCwdHasNoRoot));
    auto matcher = permissions::ReadDenyMatcher::try_new_for_local_paths(file_system_, cwd);
    if (!matcher) return fail(matcher.error());
    // The matcher is optional. When the policy yields none, nothing is read-denied and readability
    // alone decides.
    const bool denied = matcher->has_value() && (*matcher)->is_local_path_read_denied(root->as_str());
    if (denied || !permissions::can_read_local_path_with_cwd(file_system_, root->as_str(), cwd)) {
        return fail(std::string(kElevatedNeedsRootRead));
    }
    return {};
}

void ResolvedWindowsSandboxPermissions::resolve_workload_temp_paths(FileSystemSandboxPolicy& policy,
                                                                   const Environment& environment) {
    std::vector<AbsolutePathBuf> temp_dirs;
    for (const auto& [name, value] : ordered_env_entries(environment)) {
        // Names match regardless of ASCII case, and a value that the checked conversion rejects is
        // skipped. With TEMP and TMP both set to the same folder, two identical entries are
        // produced.
        if (!ascii_iequal(name, "TEMP") && !ascii_iequal(name, "TMP")) continue;
        if (auto path = AbsolutePathBuf::from_absolute_path_checked(value)) temp_dirs.push_back(std::move(*path));
    }
    std::vector<FileSystemSandboxEntry> rebuilt;
    rebuilt.reserve(policy.entries.size());
    for (auto& entry : policy.entries) {
        const auto* special = special_of(entry);
        // With no usable TEMP or TMP, the symbolic temporary folder is dropped and grants nothing.
        // SlashTmp entries are always dropped, and every other entry keeps its place.
        if (special != nullptr && special->kind == FileSystemSpecialPath::Kind::Tmpdir) {
            for (const auto& dir : temp_dirs) {
                rebuilt.push_back({permissions::file_system_path(dir), entry.access, entry.missing_path_behavior});
            }
        } else if (special == nullptr || special->kind != FileSystemSpecialPath::Kind::SlashTmp) {
            rebuilt.push_back(std::move(entry));
        }
    }
    policy.entries = std::move(rebuilt);
}

}  // namespace pnl::sandbox
