/*
 * Reads the setup marker and the users file under quarn_home, decides whether they fit the
 * request, and recovers the sandbox account's clear password for the runner's logon. Record reads
 * go through load_record, which turns any read or parse trouble into "nothing".
 * require_sandbox_account_with_setup_policy then combines the version checks, the offline firewall
 * comparison, identity selection, the account flags check and, under AllowRepair, the automatic
 * setup. require_logon_sandbox_creds_with_policy adds the refresh step and the stage contexts. The
 * only write to disk is deleting the users file, and only on a repair path.
 */
#include "setup/identity.hpp"

#include <array>
#include <set>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "common/path_text.hpp"
#include "common/secret.hpp"
#include "common/utf.hpp"
#include "os/directory.hpp"
#include "os/dpapi.hpp"
#include "os/file_copy.hpp"
#include "os/filesystem.hpp"
#include "protocol/loopback_proxy.hpp"
#include "sandbox/cap.hpp"
#include "sandbox/logging.hpp"
#include "sandbox/root_gathering.hpp"

namespace pnl::setup {
namespace {

// Both records are a few hundred bytes; anything past this is not one of them.
constexpr std::size_t kMaxRecordFileBytes = 1024 * 1024;

// Each spelling is looked up on its own, and every one that names a loopback proxy adds its port
// to the same set.
constexpr std::array<std::string_view, 10> kProxyVariables = {
    "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "WS_PROXY", "WSS_PROXY",
    "http_proxy", "https_proxy", "all_proxy", "ws_proxy", "wss_proxy",
};
// A comma-separated port list read after the proxy variables; each piece is trimmed, and a piece
// that does not parse is skipped rather than failing the launch.
constexpr std::string_view kProxyPortsVariable = "QUARN_WINDOWS_SANDBOX_PROXY_PORTS";
// Only the exact value "1" turns local binding on; any other value, such as "true" or "yes",
// leaves it off.
constexpr std::string_view kAllowLocalBindingVariable = "QUARN_NETWORK_ALLOW_LOCAL_BINDING";

// These reasons go into the "sandbox setup required" note. kNoUsersReason also covers a users file
// deleted by remove_sandbox_users_file.
constexpr std::string_view kNoMarkerReason = "sandbox setup marker missing or incompatible";
constexpr std::string_view kNoUsersReason = "sandbox users missing or incompatible with marker version";

// The file's text; nullopt when nothing is at the path.
Result<std::optional<std::string>> read_record_file(const std::string& path) {
    // A stat that reports no file gives nullopt without reading anything; a stat error propagates,
    // and load_record logs it as a read failure.
    TRY_ASSIGN(const auto stat, os::file_stat(path, os::FollowLinks::yes));
    if (!stat) return std::optional<std::string>();
    TRY_ASSIGN(std::string text, os::read_small_file(path, kMaxRecordFileBytes));
    return std::optional<std::string>(std::move(text));
}

// Reads one record file tolerantly: absent, unreadable and undecodable all
// give nothing; the last two say why in a debug line.
template <class Record>
std::optional<Record> load_record(std::string_view quarn_home, const std::string& path, std::string_view what,
                                  Result<Record> (*parse)(std::string_view)) {
    // Debug lines for either record go to the sandbox_dir of quarn_home.
    const std::string log_dir = sandbox_dir(quarn_home);
    auto text = read_record_file(path);
    if (!text) {
        sandbox::debug_log(std::string(what) + " read failed: " + text.error().display_chain(), log_dir);
        return std::nullopt;
    }
    // An absent file is the ordinary first-run case, so it leaves no debug line.
    if (!*text) return std::nullopt;
    auto record = parse(**text);
    if (!record) {
        sandbox::debug_log(std::string(what) + " parse failed: " + record.error().display_chain(), log_dir);
        return std::nullopt;
    }
    return std::move(*record);
}

// Reads the nested object under `field` ("offline" or "online"). Both keys are required and other
// keys inside it are ignored; a missing key fails the whole users file.
Result<SandboxUserRecord> parse_user_record(const json::Record& file, std::string_view field) {
    TRY_ASSIGN(const json::Record record,
               file.record(field, "SandboxUserRecord", {"username", "password"}, json::UnknownKeys::ignore));
    SandboxUserRecord out;
    TRY_ASSIGN(out.username, record.required<std::string>("username"));
    TRY_ASSIGN(out.password, record.required<std::string>("password"));
    return out;
}

// For example, "+8080" becomes "8080" before protocol::nonzero_port sees it. Only one leading plus
// is removed, so "++80" is passed on as "+80".
std::optional<std::uint16_t> nonzero_u16(std::string_view text) {
    // An integer as the usual parsers take it: an optional plus sign, digits.
    if (text.starts_with('+')) text.remove_prefix(1);
    return protocol::nonzero_port(text);
}

// Formats ports for the mismatch reason: for example {80, 8080} becomes "[80, 8080]", and an empty
// list becomes "[]".
std::string port_list(const std::vector<std::uint16_t>& ports) {
    std::string out = "[";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(ports[i]);
    }
    return out + "]";
}

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

// Offline is checked first. The first unusable account ends the loop, so a broken offline account
// is reported even when the online identity is requested.
constexpr std::array<std::string_view, 2> kAccountsInCheckOrder = {kOfflineUsername, kOnlineUsername};

// This error carries no OS code. Under ExistingOnly it therefore ends the launch with
// kAccountQueryFailedCode; under AllowRepair the account is skipped.
Result<std::optional<std::uint32_t>> query_flags(const AccountDirectory& accounts, std::string_view name) {
    // Without account facts nothing can be vouched for: refuse.
    if (!accounts.local_user_flags) return fail("read local sandbox user " + std::string(name) + ": no account directory");
    return accounts.local_user_flags(name);
}

// An account is unusable when it does not exist (nullopt) or when its flags word has the disable
// bit or the password-expired bit set; other bits are ignored.
bool unusable(const std::optional<std::uint32_t>& flags) {
    return !flags || (*flags & (kUfAccountDisable | kUfPasswordExpired)) != 0;
}

}  // namespace

// ---- Places ---------------------------------------------------------------

std::string sandbox_dir(std::string_view quarn_home) { return join_path(quarn_home, sandbox::kSandboxDirName); }
std::string sandbox_secrets_dir(std::string_view quarn_home) { return join_path(quarn_home, sandbox::kSandboxSecretsDirName); }
std::string sandbox_bin_dir(std::string_view quarn_home) { return join_path(quarn_home, sandbox::kHelperBinDirName); }
// The marker lies in the sandbox directory, while the users file lies in the separate secrets
// directory.
std::string setup_marker_path(std::string_view quarn_home) { return join_path(sandbox_dir(quarn_home), sandbox::kSetupMarkerFileName); }
std::string sandbox_users_path(std::string_view quarn_home) {
    return join_path(sandbox_secrets_dir(quarn_home), sandbox::kSandboxUsersFileName);
}

// ---- Records --------------------------------------------------------------

SandboxNetworkIdentity network_identity_from_permissions(const sandbox::ResolvedWindowsSandboxPermissions& permissions,
                                                         bool force_offline) {
    // force_offline overrides any network policy: an enabled network with force_offline true still
    // gives Offline.
    if (!force_offline && permissions::is_enabled(permissions.network_policy())) return SandboxNetworkIdentity::Online;
    return SandboxNetworkIdentity::Offline;
}

// Both refusals carry only a detail code; the stage context is added above them by
// require_logon_sandbox_creds_with_policy.
Result<void> require_repair_allowed(AccountSetupPolicy policy) {
    if (policy == AccountSetupPolicy::ExistingOnly) return fail(Code{kSetupRequiredCode});
    return {};
}

Result<void> require_retry_allowed(AccountSetupPolicy policy) {
    if (policy == AccountSetupPolicy::ExistingOnly) return fail(Code{kLoginFailedNoRepairCode});
    return {};
}

// Only version and the two usernames are required. proxy_ports defaults to empty and
// allow_local_binding to false, so an older marker asks for no firewall exceptions. The version is
// not checked here: callers test version_matches.
Result<SetupMarker> parse_setup_marker(std::string_view text) {
    TRY_ASSIGN(const json::View doc, json::check(text));
    TRY_ASSIGN(const json::Record record,
               json::Record::read(doc, "SetupMarker",
                                  {"version", "offline_username", "online_username", "created_at", "proxy_ports",
                                   "allow_local_binding"},
                                  json::UnknownKeys::ignore));
    SetupMarker marker;
    TRY_ASSIGN(marker.version, record.required<std::uint32_t>("version"));
    TRY_ASSIGN(marker.offline_username, record.required<std::string>("offline_username"));
    TRY_ASSIGN(marker.online_username, record.required<std::string>("online_username"));
    TRY_ASSIGN(marker.created_at, record.optional<std::string>("created_at"));
    TRY_ASSIGN(marker.proxy_ports, record.value_or<std::vector<std::uint16_t>>("proxy_ports", {}));
    TRY_ASSIGN(marker.allow_local_binding, record.value_or<bool>("allow_local_binding", false));
    return marker;
}

// Both user records are required. As with the marker, a version other than 5 still parses here and
// is rejected later by version_matches.
Result<SandboxUsersFile> parse_sandbox_users(std::string_view text) {
    TRY_ASSIGN(const json::View doc, json::check(text));
    TRY_ASSIGN(const json::Record record,
               json::Record::read(doc, "SandboxUsersFile", {"version", "offline", "online"}, json::UnknownKeys::ignore));
    SandboxUsersFile users;
    TRY_ASSIGN(users.version, record.required<std::uint32_t>("version"));
    TRY_ASSIGN(users.offline, parse_user_record(record, "offline"));
    TRY_ASSIGN(users.online, parse_user_record(record, "online"));
    return users;
}

std::optional<SetupMarker> load_marker(std::string_view quarn_home) {
    return load_record<SetupMarker>(quarn_home, setup_marker_path(quarn_home), "sandbox setup marker",
                                    &parse_setup_marker);
}

std::optional<SandboxUsersFile> load_users(std::string_view quarn_home) {
    return load_record<SandboxUsersFile>(quarn_home, sandbox_users_path(quarn_home), "sandbox users",
                                         &parse_sandbox_users);
}

Result<std::string> decode_password(const SandboxUserRecord& record) {
    TRY_ASSIGN_CONTEXT(std::string blob, base64::decode(record.password), "base64 decode password");
    // The base64 blob is ciphertext and is left as is. The clear text is wiped before the encoding
    // failure returns, so it never outlives the call.
    auto clear = os::dpapi_unprotect(blob);
    if (!clear) {
        // Only the OS code goes into the error (0 when there is none), which keeps both password
        // and blob out of error text.
        const std::uint32_t code = clear.error().first_os_code().value_or(0);
        return fail("CryptUnprotectData failed: " + std::to_string(code));
    }
    if (!utf::valid_utf8(*clear)) {
        wipe(*clear);
        return fail("sandbox password not utf-8");
    }
    return std::move(*clear);
}

Result<std::optional<SandboxIdentity>> select_identity(SandboxNetworkIdentity identity, std::string_view quarn_home) {
    const auto marker = load_marker(quarn_home);
    // The version checks come before decoding, so a stale file never reaches DPAPI; for example, a
    // version-4 users file gives an empty result, not an error.
    if (!marker || !marker->version_matches()) return std::optional<SandboxIdentity>();
    const auto users = load_users(quarn_home);
    if (!users || !users->version_matches()) return std::optional<SandboxIdentity>();
    // The username is returned as stored. The ExistingOnly caller compares it with
    // expected_username.
    const SandboxUserRecord& record = uses_offline_identity(identity) ? users->offline : users->online;
    TRY_ASSIGN(std::string password, decode_password(record));
    return std::optional<SandboxIdentity>(SandboxIdentity{record.username, std::move(password)});
}

// ---- Proxy settings -------------------------------------------------------

std::vector<std::uint16_t> proxy_ports_from_env(const sandbox::Environment& env) {
    // The std::set removes duplicates and sorts. For example, HTTP_PROXY and http_proxy both on
    // port 8080 plus a list of "3128,8080" yield [3128, 8080].
    std::set<std::uint16_t> ports;
    for (std::string_view key : kProxyVariables) {
        const auto it = env.find(std::string(key));
        if (it == env.end()) continue;
        if (const auto port = protocol::loopback_proxy_port_from_url(it->second)) ports.insert(*port);
    }
    if (const auto it = env.find(std::string(kProxyPortsVariable)); it != env.end()) {
        std::string_view rest = it->second;
        // Every comma splits, so "80,,443" gives the pieces "80", "" and "443", each trimmed and
        // offered to nonzero_u16 in turn.
        for (;;) {
            const auto comma = rest.find(',');
            const std::string_view piece = protocol::trim_white_space(rest.substr(0, comma));
            if (const auto port = nonzero_u16(piece)) ports.insert(*port);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return {ports.begin(), ports.end()};
}

OfflineProxySettings offline_proxy_settings_from_env(const sandbox::Environment& env, SandboxNetworkIdentity identity) {
    // The online account never gets firewall exceptions, so its settings stay empty and false
    // whatever the environment says.
    if (!uses_offline_identity(identity)) return {};
    OfflineProxySettings settings;
    settings.proxy_ports = proxy_ports_from_env(env);
    const auto it = env.find(std::string(kAllowLocalBindingVariable));
    settings.allow_local_binding = it != env.end() && it->second == "1";
    return settings;
}

OfflineProxySettings desired_offline_proxy_settings(const std::optional<SetupMarker>& marker,
                                                    bool use_marker_proxy_settings, const sandbox::Environment& env,
                                                    SandboxNetworkIdentity identity) {
    // The marker's settings are used only when they are asked for and the marker is current.
    // Otherwise the environment decides, as it also does when there is no marker.
    if (marker && marker->version_matches() && use_marker_proxy_settings) return marker->offline_proxy_settings();
    return offline_proxy_settings_from_env(env, identity);
}

std::optional<std::string> request_mismatch_reason(const SetupMarker& marker, SandboxNetworkIdentity identity,
                                                   const OfflineProxySettings& desired) {
    // Online requests never mismatch on firewall settings.
    if (!uses_offline_identity(identity)) return std::nullopt;
    const OfflineProxySettings stored = marker.offline_proxy_settings();
    const bool binding_differs = stored.allow_local_binding != desired.allow_local_binding;
    // With local binding allowed every local port is open, so the lists do not matter.
    const bool ports_differ =
        !stored.allow_local_binding && !desired.allow_local_binding && stored.proxy_ports != desired.proxy_ports;
    // For example, a stored [8080] with binding off against a desired [3128, 8080] with binding
    // off gives a reason. If both sides have binding on, there is no reason even when the lists
    // differ.
    if (!binding_differs && !ports_differ) return std::nullopt;
    return "offline firewall settings changed (stored_ports=" + port_list(stored.proxy_ports) +
           ", desired_ports=" + port_list(desired.proxy_ports) +
           ", stored_allow_local_binding=" + std::string(bool_text(stored.allow_local_binding)) +
           ", desired_allow_local_binding=" + std::string(bool_text(desired.allow_local_binding)) + ")";
}

OfflineProxySettings offline_proxy_settings_for_request(const SetupRequestContext& context,
                                                        const std::optional<OfflineProxySettings>& given) {
    // Settings handed in by the caller win. Otherwise they come from the environment for the
    // request's identity, never from the marker.
    if (given) return *given;
    return offline_proxy_settings_from_env(context.env,
                                           network_identity_from_permissions(context.permissions, context.force_offline));
}

// ---- Finding the account --------------------------------------------------

AccountDirectory system_account_directory() { return AccountDirectory{&sandbox::local_user_flags}; }

SetupOrchestration setup_orchestration_not_built() {
    SetupOrchestration steps;
    steps.refresh = [](const SetupRequestContext&, SetupRootOverrides, const OfflineProxySettings&,
                       DenyReadRules) -> Result<void> {
        return fail("sandbox setup refresh is not available: setup orchestration is not built yet");
    };
    steps.automatic_setup = [](const SetupRequestContext&, const OfflineProxySettings&) -> Result<void> {
        return fail("automatic sandbox setup is not available: setup orchestration is not built yet");
    };
    return steps;
}

// Works in three phases. First, the marker and the users file give either an identity or a reason.
// Second, both accounts' flags are checked, which can drop the identity. Third, with no identity,
// the automatic setup runs and the identity is read again. Under ExistingOnly every missing piece
// fails with a code before anything on disk changes.
Result<SandboxAccount> require_sandbox_account_with_setup_policy(const SetupRequestContext& context,
                                                                 bool use_marker_proxy_settings,
                                                                 AccountSetupPolicy policy,
                                                                 const AccountDirectory& accounts,
                                                                 const SetupOrchestration& setup) {
    const std::string log_dir = sandbox_dir(context.quarn_home);
    const SandboxNetworkIdentity identity = network_identity_from_permissions(context.permissions, context.force_offline);
    const auto marker = load_marker(context.quarn_home);
    // Computed once and returned with the account, so the later refresh receives the same settings
    // that were compared with the marker.
    const OfflineProxySettings desired =
        desired_offline_proxy_settings(marker, use_marker_proxy_settings, context.env, identity);
    std::optional<std::string> reason;
    std::optional<SandboxIdentity> selected;

    if (marker && marker->version_matches()) {
        // Under ExistingOnly the marker must name exactly the two fixed accounts; AllowRepair
        // accepts any names here.
        if (policy == AccountSetupPolicy::ExistingOnly &&
            (marker->offline_username != kOfflineUsername || marker->online_username != kOnlineUsername)) {
            return fail(Code{kIdentityMismatchCode});
        }
        // A firewall mismatch leaves selected empty without reading the password. The request then
        // goes to the repair path, or to kSetupRequiredCode under ExistingOnly.
        if (auto mismatch = request_mismatch_reason(*marker, identity, desired)) {
            reason = std::move(mismatch);
        } else {
            TRY_ASSIGN(selected, select_identity(identity, context.quarn_home));
            // From here on the decoded password is wiped before each early return, because only
            // the returned creds may hold it.
            if (policy == AccountSetupPolicy::ExistingOnly && selected &&
                selected->username != expected_username(identity)) {
                wipe(selected->password);
                return fail(Code{kIdentityMismatchCode});
            }
            // No identity despite a current marker means the users file is missing, unreadable or
            // of another version.
            if (!selected) reason = std::string(kNoUsersReason);
        }
    } else {
        reason = std::string(kNoMarkerReason);
    }

    if (selected) {
        // Both accounts, always: the setup made them together, and one that
        // is gone or disabled means the setup is no longer whole.
        for (std::string_view name : kAccountsInCheckOrder) {
            auto flags = query_flags(accounts, name);
            if (!flags) {
                // Access denied never stops the launch. Any other query failure stops it under
                // ExistingOnly, wrapped with kAccountQueryFailedCode, and is skipped under
                // AllowRepair.
                const bool access_denied = flags.error().first_os_code() == kAccessDenied;
                if (policy == AccountSetupPolicy::ExistingOnly && !access_denied) {
                    wipe(selected->password);
                    return pnl::unexpected(std::move(flags).error().context(Code{kAccountQueryFailedCode}));
                }
                continue;
            }
            if (!unusable(*flags)) continue;
            wipe(selected->password);
            // Under ExistingOnly this returns kSetupRequiredCode before the users file is touched.
            // Under AllowRepair the file is deleted, so the repair starts from no users.
            TRY(require_repair_allowed(policy));
            TRY(remove_sandbox_users_file(context.quarn_home, kAccountUnusableReason));
            reason = std::string(kAccountUnusableReason);
            selected.reset();
            break;
        }
    }

    if (!selected) {
        // Reached for every way selected can be empty: no current marker, a firewall mismatch, no
        // usable users file, or an unusable account.
        TRY(require_repair_allowed(policy));
        sandbox::log_note(reason ? "sandbox setup required: " + *reason : std::string("sandbox setup required"), log_dir);
        if (!setup.automatic_setup) return fail("automatic sandbox setup is not available");
        TRY(setup.automatic_setup(context, desired));
        // After the setup only an expired password is fatal here. A missing account or a failed
        // query is left for the selection below and the logon to reveal.
        for (std::string_view name : kAccountsInCheckOrder) {
            const auto flags = query_flags(accounts, name);
            if (flags && *flags && (**flags & kUfPasswordExpired) != 0) {
                return fail("Windows sandbox account password is still expired after setup");
            }
        }
        // Read again because the setup wrote new records; if nothing is found, the call still ends
        // in the error below.
        TRY_ASSIGN(selected, select_identity(identity, context.quarn_home));
    }

    if (!selected) return fail("Windows sandbox setup is missing or out of date; rerun the sandbox setup with elevation");
    return SandboxAccount{std::move(*selected), desired};
}

Result<SandboxCreds> require_logon_sandbox_creds_with_policy(const LogonCredsRequest& request,
                                                             AccountSetupPolicy policy,
                                                             const AccountDirectory& accounts,
                                                             const SetupOrchestration& setup) {
    const bool existing_only = policy == AccountSetupPolicy::ExistingOnly;
    // The context borrows from request, so it is valid only within this call.
    const SetupRequestContext context{request.permissions, request.cwd, request.env, request.quarn_home,
                                      request.force_offline};
    auto account =
        require_sandbox_account_with_setup_policy(context, request.use_marker_proxy_settings, policy, accounts, setup);
    if (!account) {
        // Under ExistingOnly the error gets kIdentityStage on top of its detail code; under
        // AllowRepair it passes through unchanged.
        if (existing_only) return pnl::unexpected(std::move(account).error().context(Code{kIdentityStage}));
        return pnl::unexpected(std::move(account).error());
    }

    // The read and write lists travel as given; absent ones are gathered
    // for this request by the refresh, which is where they are used.
    SetupRootOverrides overrides{request.read_roots, request.write_roots, request.deny_read_paths,
                                 request.deny_write_paths, request.read_roots_include_platform_defaults};
    // ExistingOnly keeps the deny-read rules already in place, while AllowRepair replaces them. A
    // missing refresh step is an error, not a skip, and any refresh failure wipes the password.
    Result<void> refreshed = setup.refresh
                                 ? setup.refresh(context, std::move(overrides), account->desired,
                                                 existing_only ? DenyReadRules::preserve_existing : DenyReadRules::replace)
                                 : Result<void>(fail("sandbox setup refresh is not available"));
    if (!refreshed) {
        wipe(account->creds.password);
        if (existing_only) return pnl::unexpected(std::move(refreshed).error().context(Code{kSetupStage}));
        return pnl::unexpected(std::move(refreshed).error());
    }
    return std::move(account->creds);
}

Result<SandboxCreds> require_logon_sandbox_creds(const LogonCredsRequest& request, const AccountDirectory& accounts,
                                                 const SetupOrchestration& setup) {
    return require_logon_sandbox_creds_with_policy(request, AccountSetupPolicy::AllowRepair, accounts, setup);
}

sandbox::ObtainSandboxCreds logon_creds_step(AccountSetupPolicy policy, AccountDirectory accounts,
                                             SetupOrchestration setup) {
    // The lambda owns the accounts and setup moved into it, so the step can be called after this
    // function's arguments are gone.
    return [policy, accounts = std::move(accounts), setup = std::move(setup)](const LogonCredsRequest& request) {
        return require_logon_sandbox_creds_with_policy(request, policy, accounts, setup);
    };
}

Result<SandboxCreds> refresh_logon_sandbox_creds(const LogonCredsRequest& request, const AccountDirectory& accounts,
                                                 const SetupOrchestration& setup) {
    // Deleting the users file first makes the next lookup find no users, so the AllowRepair call
    // takes the automatic setup path. If the delete fails, the call stops before any setup runs.
    TRY(remove_sandbox_users_file(request.quarn_home, kLoginFailedReason));
    return require_logon_sandbox_creds(request, accounts, setup);
}

bool sandbox_setup_is_complete(std::string_view quarn_home,
                               const std::function<Result<bool>()>* registered_setup_ready) {
    // Checks run in the order marker, registered part, users file; the first check that fails
    // gives false without the rest being read.
    const auto marker = load_marker(quarn_home);
    if (!marker || !marker->version_matches()) return false;
    if (registered_setup_ready != nullptr) {
        const auto ready = (*registered_setup_ready)();
        if (!ready || !*ready) return false;
    }
    const auto users = load_users(quarn_home);
    return users && users->version_matches();
}

Result<void> remove_sandbox_users_file(std::string_view quarn_home, std::string_view reason) {
    const std::string path = sandbox_users_path(quarn_home);
    sandbox::debug_log(std::string(reason) + "; deleting " + path, sandbox_dir(quarn_home));
    auto removed = os::remove_file_entry(path);
    if (removed) return {};
    // A failed removal still counts as success when nothing is at the path afterwards, for example
    // when the file was already missing or removed meanwhile. The stat does not follow links, so a
    // link still there keeps the error.
    const auto still_there = os::file_stat(path, os::FollowLinks::no);
    if (still_there && !*still_there) return {};
    return pnl::unexpected(std::move(removed).error().context("delete " + path));
}

}  // namespace pnl::setup
