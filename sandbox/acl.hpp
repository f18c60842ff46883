// The path sets that access-control entries are made from: the allow and
// deny sets of the writable roots, the paths that get deny-read entries, and
// the grant that lets a sandboxed token open the null device.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/error.hpp"
#include "os/security.hpp"
#include "sandbox/resolved_permissions.hpp"

namespace pnl::sandbox {

// FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE.
inline constexpr std::uint32_t kNullDeviceAccess = 0x1201BF;

struct AllowDenyPaths {
    // Writable roots, canonical, that exist.
    std::unordered_set<std::string> allow;
    // Their read-only parts, as the permissions name them, that exist; a
    // link or junction counts as existing, dangling or not.
    std::unordered_set<std::string> deny;
};

[[nodiscard]] AllowDenyPaths compute_allow_paths_for_permissions(const ResolvedWindowsSandboxPermissions& permissions,
                                                                 std::string_view cwd, const Environment& env);

// Each input path as given, followed by its canonical form when that is
// another path; duplicates (by lexical key: "/" separators, no trailing
// separator, ASCII lower case) planned once. A missing path is planned as
// given. Refuses a drive or share root, whose deny-read entry would close
// the whole volume to the sandbox.
[[nodiscard]] Result<std::vector<std::string>> plan_deny_read_acl_paths(const std::vector<std::string>& paths);

// Grants `sid` read, write and execute on the null device, keeping the
// device's other entries. Never fails: a missing grant shows up later as the
// child failing to open NUL.
void allow_null_device(const os::LocalSid& sid);

}  // namespace pnl::sandbox
