// The launch's side of the machine-wide sandbox setup: where the setup
// marker and the users file lie, reading them tolerantly, deciding whether
// the existing setup fits the request, and recovering the sandbox account's
// password for the command runner's logon.
//
// The child runs as one of two local accounts, "TolvaBOffline" (no network)
// or "TolvaBOnline". The setup program (or the provisioning service) creates
// them, stores their passwords DPAPI-protected in the users file and leaves a
// marker that records how the setup was made; this module only reads those
// files, and deletes the users file on the repair path.
//
//   <quarn_home>\.sandbox\setup_marker.json          SetupMarker
//   <quarn_home>\.sandbox-secrets\sandbox_users.json  SandboxUsersFile
//   <quarn_home>\.sandbox-bin\                        helper copies
//
// Both records are JSON objects; keys this side does not know are ignored, a
// key given twice or a value of the wrong type makes the file count as absent.
// Format version 5 is the only one accepted.
//
// The launch runs under AccountSetupPolicy::ExistingOnly: a missing, stale or
// damaged setup ends it with a code and nothing on disk is changed. The clear
// password lives only in SandboxCreds; it is never written to a file, a log
// line or an error text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "protocol/stage_codes.hpp"
#include "sandbox/resolved_permissions.hpp"
#include "sandbox/spawn_context.hpp"
#include "sandbox/spawn_prep.hpp"

namespace pnl::setup {

inline constexpr std::uint32_t kSetupFormatVersion = 5;
inline constexpr std::string_view kOfflineUsername = "TolvaBOffline";
inline constexpr std::string_view kOnlineUsername = "TolvaBOnline";

// The bits of an account's level-1 flags word that make it unusable.
inline constexpr std::uint32_t kUfAccountDisable = 0x2;
inline constexpr std::uint32_t kUfPasswordExpired = 0x800000;
// ERROR_ACCESS_DENIED: an account query refused for this reason does not
// stop the launch; the logon itself will tell.
inline constexpr std::uint32_t kAccessDenied = 5;

// Detail codes; the stage codes travel as context entries above them.
inline constexpr std::string_view kSetupRequiredCode = "B_EXISTING_SANDBOX_SETUP_REQUIRED";
inline constexpr std::string_view kIdentityMismatchCode = "B_EXISTING_SANDBOX_IDENTITY_MISMATCH";
inline constexpr std::string_view kAccountQueryFailedCode = "B_EXISTING_SANDBOX_ACCOUNT_QUERY_FAILED";
inline constexpr std::string_view kLoginFailedNoRepairCode = "B_EXISTING_SANDBOX_LOGIN_FAILED_NO_REPAIR";
using protocol::kIdentityStage;
using protocol::kSetupStage;

inline constexpr std::string_view kAccountUnusableReason = "sandbox account is missing, disabled, or password expired";
inline constexpr std::string_view kLoginFailedReason = "sandbox user login failed";

// ---- Places ---------------------------------------------------------------

[[nodiscard]] std::string sandbox_dir(std::string_view quarn_home);
[[nodiscard]] std::string sandbox_secrets_dir(std::string_view quarn_home);
[[nodiscard]] std::string sandbox_bin_dir(std::string_view quarn_home);
[[nodiscard]] std::string setup_marker_path(std::string_view quarn_home);
[[nodiscard]] std::string sandbox_users_path(std::string_view quarn_home);

// ---- Records --------------------------------------------------------------

// The firewall exceptions the offline account needs: loopback proxy ports
// (ascending, distinct) and whether it may bind and reach local ports at all.
// Always empty and false for the online account.
struct OfflineProxySettings {
    std::vector<std::uint16_t> proxy_ports;
    bool allow_local_binding = false;
    friend bool operator==(const OfflineProxySettings&, const OfflineProxySettings&) = default;
};

struct SetupMarker {
    std::uint32_t version = 0;
    std::string offline_username;
    std::string online_username;
    std::optional<std::string> created_at;
    std::vector<std::uint16_t> proxy_ports;
    bool allow_local_binding = false;

    [[nodiscard]] bool version_matches() const { return version == kSetupFormatVersion; }
    [[nodiscard]] OfflineProxySettings offline_proxy_settings() const { return {proxy_ports, allow_local_binding}; }
};

struct SandboxUserRecord {
    std::string username;
    // Standard base64 of a DPAPI blob, never the clear password.
    std::string password;
};

struct SandboxUsersFile {
    std::uint32_t version = 0;
    SandboxUserRecord offline;
    SandboxUserRecord online;

    [[nodiscard]] bool version_matches() const { return version == kSetupFormatVersion; }
};

// The account name and its clear-text password: what the runner's logon
// needs. Never put it into text that leaves the process.
using sandbox::SandboxCreds;
using SandboxIdentity = SandboxCreds;

enum class SandboxNetworkIdentity { Offline, Online };

// Online only when the network is enabled and nothing forces the offline account.
[[nodiscard]] SandboxNetworkIdentity network_identity_from_permissions(
    const sandbox::ResolvedWindowsSandboxPermissions& permissions, bool force_offline);
[[nodiscard]] constexpr bool uses_offline_identity(SandboxNetworkIdentity identity) {
    return identity == SandboxNetworkIdentity::Offline;
}
[[nodiscard]] constexpr std::string_view expected_username(SandboxNetworkIdentity identity) {
    return identity == SandboxNetworkIdentity::Offline ? kOfflineUsername : kOnlineUsername;
}

enum class AccountSetupPolicy { AllowRepair, ExistingOnly };

// ExistingOnly refuses with kSetupRequiredCode / kLoginFailedNoRepairCode.
[[nodiscard]] Result<void> require_repair_allowed(AccountSetupPolicy policy);
[[nodiscard]] Result<void> require_retry_allowed(AccountSetupPolicy policy);

// Decoding of the two records (all JSON reading of this module is here).
[[nodiscard]] Result<SetupMarker> parse_setup_marker(std::string_view text);
[[nodiscard]] Result<SandboxUsersFile> parse_sandbox_users(std::string_view text);

// The record, or nothing when the file is missing, unreadable or does not
// decode; the last two leave a debug line in the sandbox log. Never fail.
[[nodiscard]] std::optional<SetupMarker> load_marker(std::string_view quarn_home);
[[nodiscard]] std::optional<SandboxUsersFile> load_users(std::string_view quarn_home);

// base64, then DPAPI with flags 5, then UTF-8. Errors name the step only.
[[nodiscard]] Result<std::string> decode_password(const SandboxUserRecord& record);

// The identity of the network identity's record, when a version-5 marker and
// a version-5 users file exist; a password that does not decode is an error.
[[nodiscard]] Result<std::optional<SandboxIdentity>> select_identity(SandboxNetworkIdentity identity,
                                                                     std::string_view quarn_home);

// ---- Proxy settings -------------------------------------------------------

// Ports of loopback proxies named by the proxy variables, then those listed
// in QUARN_WINDOWS_SANDBOX_PROXY_PORTS; ascending and distinct.
[[nodiscard]] std::vector<std::uint16_t> proxy_ports_from_env(const sandbox::Environment& env);
[[nodiscard]] OfflineProxySettings offline_proxy_settings_from_env(const sandbox::Environment& env,
                                                                   SandboxNetworkIdentity identity);
[[nodiscard]] OfflineProxySettings desired_offline_proxy_settings(const std::optional<SetupMarker>& marker,
                                                                  bool use_marker_proxy_settings,
                                                                  const sandbox::Environment& env,
                                                                  SandboxNetworkIdentity identity);
// Why the marker's firewall settings do not serve the request, or nothing.
[[nodiscard]] std::optional<std::string> request_mismatch_reason(const SetupMarker& marker,
                                                                 SandboxNetworkIdentity identity,
                                                                 const OfflineProxySettings& desired);

// ---- The setup request ----------------------------------------------------

// What the setup steps pass around. Borrowed: valid for one call.
struct SetupRequestContext {
    const sandbox::ResolvedWindowsSandboxPermissions& permissions;
    std::string_view cwd;
    const sandbox::Environment& env;
    std::string_view quarn_home;
    bool force_offline = false;
};

[[nodiscard]] OfflineProxySettings offline_proxy_settings_for_request(const SetupRequestContext& context,
                                                                      const std::optional<OfflineProxySettings>& given);

// Read and write roots and deny lists handed to the setup refresh. A missing
// read or write list means "gather the defaults for this request".
struct SetupRootOverrides {
    std::optional<std::vector<std::string>> read_roots;
    std::optional<std::vector<std::string>> write_roots;
    std::vector<std::string> deny_read_paths;
    std::vector<std::string> deny_write_paths;
    bool read_roots_include_platform_defaults = false;
};

// Facts about local accounts, from the platform's account records. The
// decisions here stay pure: tests give a table, the program the system's.
struct AccountDirectory {
    // The account's level-1 flags word; nullopt when there is no such
    // account; an error (with its OS code) when the query failed.
    std::function<Result<std::optional<std::uint32_t>>(std::string_view name)> local_user_flags;
};

// The system's accounts: NetUserGetInfo on Windows, the machine's account
// records in the host layer and in the Windows test build.
[[nodiscard]] AccountDirectory system_account_directory();

enum class DenyReadRules { preserve_existing, replace };

// The setup program runs that follow the identity check: the non-elevated
// refresh that every launch asks for once the account is found, and the
// automatic setup of the repair path. This is the one seam between the
// identity store and the setup orchestration.
struct SetupOrchestration {
    std::function<Result<void>(const SetupRequestContext& context, SetupRootOverrides overrides,
                               const OfflineProxySettings& desired, DenyReadRules deny_read)>
        refresh;
    std::function<Result<void>(const SetupRequestContext& context, const OfflineProxySettings& desired)>
        automatic_setup;
};

// What the program has until the setup orchestration is built: both steps
// fail, saying so; neither pretends to have run.
[[nodiscard]] SetupOrchestration setup_orchestration_not_built();

struct SandboxAccount {
    SandboxCreds creds;
    OfflineProxySettings desired;
};

[[nodiscard]] Result<SandboxAccount> require_sandbox_account_with_setup_policy(const SetupRequestContext& context,
                                                                               bool use_marker_proxy_settings,
                                                                               AccountSetupPolicy policy,
                                                                               const AccountDirectory& accounts,
                                                                               const SetupOrchestration& setup);

// The inputs of a credentials request, in the order the spawn preparation has them.
using sandbox::LogonCredsRequest;

// The account and password for the runner's logon. Under ExistingOnly an
// identity failure comes under kIdentityStage and a refresh failure under
// kSetupStage.
[[nodiscard]] Result<SandboxCreds> require_logon_sandbox_creds_with_policy(const LogonCredsRequest& request,
                                                                           AccountSetupPolicy policy,
                                                                           const AccountDirectory& accounts,
                                                                           const SetupOrchestration& setup);
// The same under AllowRepair.
[[nodiscard]] Result<SandboxCreds> require_logon_sandbox_creds(const LogonCredsRequest& request,
                                                               const AccountDirectory& accounts,
                                                               const SetupOrchestration& setup);
// The credentials step of the spawn preparation: the entry point above under
// `policy`, with these accounts and this setup orchestration.
[[nodiscard]] sandbox::ObtainSandboxCreds logon_creds_step(AccountSetupPolicy policy, AccountDirectory accounts,
                                                           SetupOrchestration setup);
// After a failed logon: drops the users file, then require_logon_sandbox_creds.
[[nodiscard]] Result<SandboxCreds> refresh_logon_sandbox_creds(const LogonCredsRequest& request,
                                                               const AccountDirectory& accounts,
                                                               const SetupOrchestration& setup);

// Whether the setup program left a complete setup behind. When the
// registered runtime is requested, `registered_setup_ready` says whether its
// part is ready too (an error counts as not ready).
[[nodiscard]] bool sandbox_setup_is_complete(std::string_view quarn_home,
                                             const std::function<Result<bool>()>* registered_setup_ready);

// Deletes the users file (a missing file is success), with a debug line.
[[nodiscard]] Result<void> remove_sandbox_users_file(std::string_view quarn_home, std::string_view reason);

}  // namespace pnl::setup
