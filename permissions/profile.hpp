// Permission profiles: the unit in which a sandboxed workload's rights are
// stated and exchanged, their conversion to and from the runtime pair of a
// filesystem and a network policy, and their JSON forms. One form is written
// (tagged by "type"); two are read: the tagged form and an older legacy form.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "permissions/policy.hpp"

namespace pnl::permissions {

struct ManagedFileSystemPermissions {
    enum class Kind { Restricted, Unrestricted };
    Kind kind = Kind::Restricted;
    std::vector<FileSystemSandboxEntry> entries;
    // Never zero: zero is represented as absent.
    std::optional<std::uint64_t> glob_scan_max_depth;

    [[nodiscard]] FileSystemSandboxPolicy to_sandbox_policy() const;
    // An external-sandbox policy has no managed form: PermissionProfile
    // represents it as External, and passing one here stops the program.
    [[nodiscard]] static ManagedFileSystemPermissions from_sandbox_policy(const FileSystemSandboxPolicy& policy);
    friend bool operator==(const ManagedFileSystemPermissions&, const ManagedFileSystemPermissions&) = default;
};

enum class SandboxEnforcement { Managed, Disabled, External };

struct PermissionProfile {
    enum class Kind { Managed, Disabled, External };
    Kind kind = Kind::Managed;
    ManagedFileSystemPermissions file_system;  // Managed only
    NetworkSandboxPolicy network = NetworkSandboxPolicy::Restricted;  // Managed and External

    [[nodiscard]] static PermissionProfile managed(ManagedFileSystemPermissions fs, NetworkSandboxPolicy network) {
        return {Kind::Managed, std::move(fs), network};
    }
    [[nodiscard]] static PermissionProfile disabled() { return {Kind::Disabled, {}, NetworkSandboxPolicy::Enabled}; }
    [[nodiscard]] static PermissionProfile external(NetworkSandboxPolicy network) { return {Kind::External, {}, network}; }

    [[nodiscard]] FileSystemSandboxPolicy file_system_sandbox_policy() const;
    [[nodiscard]] NetworkSandboxPolicy network_sandbox_policy() const;
    [[nodiscard]] std::pair<FileSystemSandboxPolicy, NetworkSandboxPolicy> to_runtime_permissions() const;
    [[nodiscard]] static PermissionProfile from_runtime_permissions(const FileSystemSandboxPolicy& fs,
                                                                    NetworkSandboxPolicy network);
    [[nodiscard]] static PermissionProfile from_runtime_permissions_with_enforcement(SandboxEnforcement enforcement,
                                                                                     const FileSystemSandboxPolicy& fs,
                                                                                     NetworkSandboxPolicy network);

    // Written in the tagged form by permissions/profile_json.hpp.
    // Either accepted form; when neither reads, the one message below.
    [[nodiscard]] static Result<PermissionProfile> from_json(json::View value);
    [[nodiscard]] static Result<PermissionProfile> parse(std::string_view text);

    friend bool operator==(const PermissionProfile& a, const PermissionProfile& b);
};

inline constexpr std::string_view kProfileMismatch =
    "data did not match any variant of untagged enum PermissionProfileDe";
inline constexpr std::string_view kFileSystemMismatch =
    "data did not match any variant of untagged enum FileSystemPermissionsDe";

struct FileSystemPermissions {
    std::vector<FileSystemSandboxEntry> entries;
    std::optional<std::uint64_t> glob_scan_max_depth;

    // One Read entry per `read` path, then one Write entry per `write` path.
    [[nodiscard]] static FileSystemPermissions from_read_write_roots(const std::vector<AbsolutePathBuf>& read,
                                                                     const std::vector<AbsolutePathBuf>& write);
};

}  // namespace pnl::permissions
