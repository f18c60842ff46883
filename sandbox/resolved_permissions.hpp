// A permission profile in the form the Windows sandbox enforces. Building it
// refuses what the sandbox cannot enforce and pins project-root entries to the
// concrete workspace roots; afterwards it answers what a spawn needs to know.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "permissions/absolute_path.hpp"
#include "permissions/policy.hpp"
#include "permissions/profile.hpp"
#include "sandbox/spawn_prep.hpp"

namespace pnl::sandbox {

// A writable root as native path text, with the parts of it that stay read-only.
struct WindowsWritableRoot {
    std::string root;
    std::vector<std::string> read_only_subpaths;
    friend bool operator==(const WindowsWritableRoot&, const WindowsWritableRoot&) = default;
};

inline constexpr std::string_view kOnlyManagedProfiles =
    "only managed permission profiles can be enforced by the Windows sandbox";
inline constexpr std::string_view kOnlyRestrictedFileSystem =
    "only restricted managed filesystem permissions can be enforced by the Windows sandbox";
inline constexpr std::string_view kCwdHasNoRoot = "command cwd has no filesystem root";
inline constexpr std::string_view kElevatedNeedsRootRead =
    "elevated Windows sandbox requires effective `:root` read access";

class ResolvedWindowsSandboxPermissions {
public:
    [[nodiscard]] static Result<ResolvedWindowsSandboxPermissions> try_from_permission_profile(
        const permissions::PermissionProfile& profile);
    // A project-roots materialisation that fails leaves a policy with no
    // entries: nothing is granted, and the elevated check then refuses.
    [[nodiscard]] static Result<ResolvedWindowsSandboxPermissions> try_from_permission_profile_for_workspace_roots(
        const permissions::PermissionProfile& profile, const std::vector<permissions::AbsolutePathBuf>& workspace_roots);

    [[nodiscard]] permissions::NetworkSandboxPolicy network_policy() const { return network_; }
    [[nodiscard]] bool include_platform_defaults() const { return file_system_.include_platform_defaults(); }
    [[nodiscard]] const permissions::FileSystemSandboxPolicy& file_system() const { return file_system_; }

    // Empty means full-disk read or nothing readable; has_symbolic_root_read_access
    // and include_platform_defaults tell the two apart.
    [[nodiscard]] std::vector<std::string> readable_roots_for_cwd(std::string_view cwd) const;
    // The workload's temporary folders are those its own environment names.
    [[nodiscard]] std::vector<WindowsWritableRoot> writable_roots_for_cwd(std::string_view cwd,
                                                                        const Environment& environment) const;
    [[nodiscard]] bool uses_write_capabilities_for_cwd(std::string_view cwd, const Environment& environment) const;
    [[nodiscard]] bool has_symbolic_root_read_access(std::string_view cwd) const;
    // An elevated sandbox needs the filesystem root of `cwd` readable and not read-denied.
    [[nodiscard]] Result<void> validate_elevated_filesystem_policy(std::string_view cwd) const;

    // The symbolic temporary folder becomes one entry per TEMP or TMP of the
    // environment (in environment-block order); /tmp means nothing on Windows.
    static void resolve_workload_temp_paths(permissions::FileSystemSandboxPolicy& policy, const Environment& environment);

private:
    ResolvedWindowsSandboxPermissions(permissions::FileSystemSandboxPolicy fs, permissions::NetworkSandboxPolicy network)
        : file_system_(std::move(fs)), network_(network) {}

    [[nodiscard]] std::vector<WindowsWritableRoot> compute_writable_roots_for_cwd(std::string_view cwd,
                                                                                const Environment& environment) const;

    // The writable roots of the last working directory and environment asked
    // about. One start asks several times for the same (the spawn context,
    // the setup's payload, the desktop's policy), and each answer looks at
    // the disk; one look serves them all, so that they also agree. A copy
    // starts without: the policy it was built from may be changed after.
    struct WritableRootsMemo {
        WritableRootsMemo() = default;
        WritableRootsMemo(const WritableRootsMemo&) {}
        WritableRootsMemo& operator=(const WritableRootsMemo&) {
            const std::lock_guard lock(mutex);
            last.reset();
            return *this;
        }
        std::mutex mutex;
        struct Entry {
            std::string cwd;
            Environment environment;
            std::vector<WindowsWritableRoot> roots;
        };
        std::optional<Entry> last;
    };

    permissions::FileSystemSandboxPolicy file_system_;
    permissions::NetworkSandboxPolicy network_;
    mutable WritableRootsMemo writable_roots_memo_;
};

}  // namespace pnl::sandbox
