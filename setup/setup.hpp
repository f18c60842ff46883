// Running the setup program, quarn-windows-sandbox-setup.exe, and turning its
// exit into a result. The launch path is the refresh: once the identity
// store has found a usable account, the setup program runs without elevation
// with `refresh_only` set, handing it the request's read and write roots and
// deny lists to grant. Its one argument is the encoded ElevationPayload
// (protocol/setup_payload.hpp); a payload too long for a command line goes in
// environment variables instead (protocol/launch_payload_env.hpp).
//
// A failed run is explained by the report the program leaves behind
// (setup/setup_error.hpp); every error of a run is a SetupFailure with its
// code. Identical runs within one process (same encoded payload) share one
// execution through a process-wide single-flight table; different payloads
// run independently and at the same time. Nothing here has a time limit: a
// refresh waits for the setup program as long as it runs.
//
// The repair path is the elevated setup: the setup program in the mode
// "interactive-provision", started through the shell's "runas" verb (the
// elevation prompt) or, when this process is elevated already, directly.
// After a run that exits 0 the setup must be complete (marker and users
// file of version 5). The launcher itself never takes this path: its
// automatic setup refuses (launch_setup_orchestration()).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "os/process.hpp"
#include "protocol/setup_payload.hpp"
#include "sandbox/root_gathering.hpp"
#include "setup/app_package.hpp"
#include "setup/identity.hpp"
#include "setup/setup_error.hpp"

namespace pnl::setup {

// "registered" when the registered runtime is requested, else "legacy".
[[nodiscard]] sandbox::SetupRuntime current_setup_runtime();
// The account name of the user who asks for the setup (this process's user).
[[nodiscard]] Result<std::string> current_setup_user();

// ---- The payload ------------------------------------------------------------

// The facts of the running launcher that a refresh payload records.
struct RefreshFacts {
    sandbox::SetupRuntime runtime = sandbox::SetupRuntime::legacy;
    std::string real_user;
    // USERPROFILE; an empty value counts as unset.
    sandbox::UserProfile user_profile;
};

// The refresh (launch path) column: the roots and deny lists built from the
// context and the overrides as the root gathering builds a setup payload,
// mode "full", refresh_only true, and the deny-read rules as asked.
[[nodiscard]] protocol::ElevationPayload refresh_payload(const SetupRequestContext& context,
                                                         const SetupRootOverrides& overrides,
                                                         const OfflineProxySettings& proxy, DenyReadRules deny_read,
                                                         const RefreshFacts& facts);
// The elevated provisioning (repair path) column: no roots, mode
// "interactive-provision", refresh_only false, the legacy runtime.
[[nodiscard]] protocol::ElevationPayload elevated_provisioning_payload(const SetupRequestContext& context,
                                                                       const OfflineProxySettings& proxy,
                                                                       std::string real_user);
// Compact JSON in base64; a failure is orchestrator_payload_serialize_failed.
[[nodiscard]] Result<std::string> encode_setup_payload(const protocol::ElevationPayload& payload);

// ---- Running it -----------------------------------------------------------------

// Where the setup program is looked for at each run; nullopt when it is
// nowhere, and the run then fails as a launch failure.
using SetupExeLocator = std::function<std::optional<std::string>()>;

// The copy that belongs to the running program (beside it, or in its
// resources), else nothing. The bare file name is never used: Windows would
// resolve it against the current folder first (process creation takes it
// relative to the current directory; runas searches there too), which may be
// a workspace the sandboxed child can write.
[[nodiscard]] std::optional<std::string> find_setup_exe();
[[nodiscard]] std::optional<std::string> find_setup_exe_for_current_exe(const Result<std::string>& current_exe);
// The launch failure's message when no copy exists.
inline constexpr std::string_view kSetupProgramMissing =
    "setup helper not found next to the current executable or under quarn-resources";

// Runs `work` unless a run with the same key is under way, in which case it
// waits for that run and returns a copy of its result: a SetupFailure keeps
// its code, any other error becomes its whole chain as one message.
[[nodiscard]] Result<void> run_setup_singleflight(const std::string& key, const std::function<Result<void>()>& work);

// The error of a run that exited with `exit_code` (nullopt: no code). The
// report is read only when it was cleared before the launch.
[[nodiscard]] Error report_helper_failure(std::string_view quarn_home, bool cleared_before_launch,
                                          std::optional<std::uint32_t> exit_code);

// One run of the setup program with the encoded payload, its notes in the
// sandbox log of `quarn_home`.
[[nodiscard]] Result<void> run_setup_refresh_payload(std::string_view encoded, std::string_view quarn_home,
                                                     const SetupExeLocator& locate);

[[nodiscard]] Result<void> run_setup_refresh_inner_policy(const SetupRequestContext& context,
                                                          const SetupRootOverrides& overrides,
                                                          const std::optional<OfflineProxySettings>& proxy,
                                                          sandbox::SetupRuntime runtime, DenyReadRules deny_read,
                                                          const SetupExeLocator& locate);
// The refresh of the launch (ExistingOnly): the deny-read rules in place stay.
[[nodiscard]] Result<void> run_setup_refresh_preserving_existing_denies(const SetupRequestContext& context,
                                                                        const SetupRootOverrides& overrides,
                                                                        const std::optional<OfflineProxySettings>& proxy,
                                                                        const SetupExeLocator& locate);
// The refresh of the repair path: the deny-read rules are replaced.
[[nodiscard]] Result<void> run_setup_refresh_with_overrides_and_proxy_settings(
    const SetupRequestContext& context, const SetupRootOverrides& overrides,
    const std::optional<OfflineProxySettings>& proxy, const SetupExeLocator& locate);

// ---- The elevated setup (repair path) -------------------------------------------

// One command-line argument that the system's argument splitting gives back
// exactly: unchanged when it is not empty and holds no tab, line feed,
// carriage return, space or double quote; otherwise in double quotes, with
// every run of backslashes before a quote (or before the closing quote)
// doubled and each quote escaped.
[[nodiscard]] std::string quote_arg(std::string_view text);

// Whether this process runs elevated (member of the Administrators group).
[[nodiscard]] Result<bool> is_elevated();

// Handles (raw Windows handles) that a child must keep alive while it runs.
using RetainedHandles = std::span<const std::intptr_t>;

// Starts the prepared command with the handles duplicated into it (see
// os::spawn_with_retained_handles).
[[nodiscard]] Result<os::Process> spawn_with_retained_handles(const os::Command& command, RetainedHandles handles);

// After a run that exited 0: orchestrator_helper_incomplete unless the
// setup is complete. For the registered runtime `registered_setup_ready`
// must say its part is ready; without one the setup counts as incomplete.
[[nodiscard]] Result<void> verify_setup_completed(std::string_view quarn_home, sandbox::SetupRuntime runtime,
                                                  const std::function<Result<bool>()>* registered_setup_ready);

// One run of the setup program with the encoded payload: through "runas"
// when `needs_elevation`, else without a window and with null streams (the
// payload as its argument or in the environment, as the refresh passes it),
// and with retained handles when there are any.
[[nodiscard]] Result<void> run_setup_exe_payload(std::string_view encoded, bool needs_elevation,
                                                 std::string_view quarn_home, RetainedHandles handles,
                                                 sandbox::SetupRuntime runtime, const SetupExeLocator& locate);
// The payload encoded, then run_setup_exe_payload: under the single-flight
// table keyed by the encoded payload when no handles are retained.
[[nodiscard]] Result<void> run_setup_exe(const protocol::ElevationPayload& payload, bool needs_elevation,
                                         std::string_view quarn_home, RetainedHandles handles,
                                         sandbox::SetupRuntime runtime, const SetupExeLocator& locate);

// The legacy runtime's elevated setup: the elevated provisioning payload,
// run through "runas" unless this process is elevated already.
[[nodiscard]] Result<void> run_elevated_setup_inner(const SetupRequestContext& context,
                                                    const OfflineProxySettings& proxy, sandbox::SetupRuntime runtime,
                                                    const SetupExeLocator& locate);

// The provisioning service's part of the registered runtime's repair: asks
// the service to provision the sandbox for these settings (the proxy
// listeners built from the context's environment, their ports kept to those
// of `proxy`); true when it did. The provisioning client provides it.
using ServiceProvisioning =
    std::function<Result<bool>(const SetupRequestContext& context, const OfflineProxySettings& proxy)>;

// The elevated setup: for the registered runtime only the provisioning
// service may do it (`provision_via_service`; without one, or when it does
// not provision, "registered Core reconciliation requires the sandbox
// service"); for the legacy runtime run_elevated_setup_inner.
[[nodiscard]] Result<void> run_elevated_setup_with_proxy_settings(const SetupRequestContext& context,
                                                                  const OfflineProxySettings& proxy,
                                                                  sandbox::SetupRuntime runtime,
                                                                  const ServiceProvisioning& provision_via_service,
                                                                  const SetupExeLocator& locate);

// The orchestration the launcher runs with: the real refresh (the setup
// program found by `locate`), and an automatic setup that refuses, since
// the repair path is not offered.
[[nodiscard]] SetupOrchestration setup_orchestration_with(SetupExeLocator locate);
// The same with find_setup_exe.
[[nodiscard]] SetupOrchestration launch_setup_orchestration();

}  // namespace pnl::setup
