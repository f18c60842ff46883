// The spawn context: everything the command runner's start needs that the
// sandbox decides, prepared in one pass before the runner is started.
//
//   - the child's environment made safe for a non-interactive run;
//   - the sandbox folder `quarn_home\.sandbox`, which also holds the log,
//     and the start line in that log;
//   - the write roots, and the sandbox account's credentials for them;
//   - the capability SIDs of the child's token, and the null device opened
//     to the first of them, so that a child whose token carries only
//     capability SIDs can still write to NUL.
//
// The credentials come from the identity store, which sits above this layer
// (it reads the setup that the setup program left, and runs the setup
// refresh); the caller hands in that step bound to its account-setup policy.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "sandbox/resolved_permissions.hpp"
#include "sandbox/root_gathering.hpp"
#include "sandbox/spawn_prep.hpp"

namespace pnl::sandbox {

inline constexpr std::string_view kNoWriteRootCapabilitySids =
    "workspace-write sandbox has no writable root capability SIDs";

// The account name and its clear-text password: what the runner's logon
// needs. Never put it into text that leaves the process.
struct SandboxCreds {
    std::string username;
    std::string password;
};

// What the spawn preparation hands the identity store, in the order it has
// them. Borrowed: valid for one call.
struct LogonCredsRequest {
    const ResolvedWindowsSandboxPermissions& permissions;
    std::string_view cwd;
    const Environment& env;
    std::string_view quarn_home;
    std::optional<std::vector<std::string>> read_roots;
    bool read_roots_include_platform_defaults = false;
    std::optional<std::vector<std::string>> write_roots;
    std::vector<std::string> deny_read_paths;
    std::vector<std::string> deny_write_paths;
    bool force_offline = false;
    bool use_marker_proxy_settings = false;
};

// The identity store's entry point under the caller's account-setup policy.
// Its errors carry their own stage codes and pass through unchanged.
using ObtainSandboxCreds = std::function<Result<SandboxCreds>(const LogonCredsRequest&)>;

struct ElevatedSpawnContext {
    // quarn_home\.sandbox; it exists once the context does.
    std::string sandbox_home;
    SandboxCreds creds;
    // In the order the token takes them; never empty.
    std::vector<std::string> cap_sids;
    // Where the transport logs: always sandbox_home.
    std::optional<std::string> log_dir;
};

// The root lists and switches that a session request carries through to
// the identity store and the setup refresh.
struct SpawnRootOptions {
    // Read roots for the setup refresh, replacing the gathered ones.
    std::optional<PathList> read_roots;
    bool read_roots_include_platform_defaults = false;
    // Write roots, replacing the writable roots of the permissions.
    std::optional<PathList> write_roots;
    PathList deny_read_paths;
    // Empty: the read-only parts of the writable roots are used.
    PathList deny_write_paths;
    bool force_offline = false;
    bool use_marker_proxy_settings = false;
};

// Prepares the context for `command` run in `cwd`, changing `env` in place.
// `user_profile` is the launcher's profile folder as the driver found it
// (for the write-root filters). Errors: creating the sandbox folder (the
// file-system error as it came), the credentials step (as it came), the
// capability SID file, a write-root SID that is no SID, and
// kNoWriteRootCapabilitySids when the child writes but no write root
// survived the filters.
[[nodiscard]] Result<ElevatedSpawnContext> prepare_elevated_spawn_context_for_permissions_with_policy(
    const ResolvedWindowsSandboxPermissions& permissions, std::string_view quarn_home, std::string_view cwd,
    Environment& env, const std::vector<std::string>& command, const SpawnRootOptions& roots,
    const UserProfile& user_profile, const ObtainSandboxCreds& obtain_creds);

}  // namespace pnl::sandbox
