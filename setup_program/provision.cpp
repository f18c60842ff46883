#include "setup_program/provision.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "common/base64.hpp"
#include "common/path_text.hpp"
#include "common/secret.hpp"
#include "os/clock.hpp"
#include "os/dpapi.hpp"
#include "os/file_store.hpp"
#include "os/accounts.hpp"
#include "os/directory.hpp"
#include "os/local_users.hpp"
#include "os/machine_lock.hpp"
#include "os/os_error.hpp"
#include "os/security.hpp"
#include "os/random.hpp"
#include "protocol/json_writer.hpp"
#include "sandbox/cap.hpp"
#include "sandbox/root_gathering.hpp"
#include "setup_program/firewall.hpp"
#include "setup_program/state_folders.hpp"

namespace pnl::setup_program {
namespace {

using protocol::SetupErrorCode;

// The records the launcher's identity store reads (setup/identity.hpp); the
// names and the version are the format's.
constexpr std::uint32_t kRecordsVersion = 5;
// The only accounts this program creates or resets. A payload naming any
// other is refused: an elevated program that set the password of whatever
// account it was told to would hand out every account of the machine.
constexpr std::string_view kOfflineUsername = "TolvaBOffline";
constexpr std::string_view kOnlineUsername = "TolvaBOnline";

constexpr std::string_view kUpper = "ABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr std::string_view kLower = "abcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kDigits = "23456789";
constexpr std::string_view kPunctuation = "!#%+-.:=?@_~";

struct Secret {
    std::string text;
    Secret() = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { wipe(text); }
};

std::string utc_timestamp() {
    const os::CivilTime t = os::wall_clock_now().utc;
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return text;
}

struct ProtectedAccount {
    std::string username;
    std::string password_base64;
};

Result<std::string> users_file_text(const ProtectedAccount& offline, const ProtectedAccount& online) {
    std::string text;
    protocol::JsonWriter writer(text);
    writer.begin_object();
    (void)writer.key("version");
    writer.unsigned_number(kRecordsVersion);
    for (const auto* account : {&offline, &online}) {
        (void)writer.key(account == &offline ? "offline" : "online");
        writer.begin_object();
        (void)writer.key("username");
        if (!writer.string(account->username)) return fail("username is not valid UTF-8");
        (void)writer.key("password");
        (void)writer.string(account->password_base64);
        writer.end_object();
    }
    writer.end_object();
    return text;
}

Result<std::string> marker_text(const protocol::ElevationPayload& payload) {
    std::string text;
    protocol::JsonWriter writer(text);
    writer.begin_object();
    (void)writer.key("version");
    writer.unsigned_number(kRecordsVersion);
    (void)writer.key("offline_username");
    if (!writer.string(payload.offline_username)) return fail("username is not valid UTF-8");
    (void)writer.key("online_username");
    if (!writer.string(payload.online_username)) return fail("username is not valid UTF-8");
    (void)writer.key("created_at");
    (void)writer.string(utc_timestamp());
    (void)writer.key("proxy_ports");
    writer.begin_array();
    for (const std::uint16_t port : payload.proxy_ports) writer.unsigned_number(port);
    writer.end_array();
    (void)writer.key("allow_local_binding");
    writer.boolean(payload.allow_local_binding);
    writer.end_object();
    return text;
}

// The user the setup is for, as the payload names it. It is believed only
// when this process can tell that user asked: the user it runs as, the user
// of its linked token (an elevated run's user before elevation), or the
// owner of quarn_home (the folder the requester made; when another
// administrator approves the prompt, the process runs as that one). Anyone
// else would be handed the users file of the machine's sandbox accounts.
Outcome<os::SidBytes> requesting_user_sid(const std::string& real_user, const os::FileHandle& home) {
    if (real_user.empty()) return failed(SetupErrorCode::HelperRequestArgsFailed, "the payload names no real_user");
    auto sid = os::lookup_account_sid(real_user);
    if (!sid) {
        return failed(SetupErrorCode::HelperSidResolveFailed,
                      "resolve real_user " + real_user + ": " + sid.error().display_chain());
    }
    auto account = os::lookup_account_name(*sid);
    if (!account || account->use != os::SidUse::user) {
        return failed(SetupErrorCode::HelperSidResolveFailed, "real_user " + real_user + " is not a user account");
    }
    std::vector<os::SidBytes> requesters;
    if (auto token = os::open_current_process_token()) {
        if (auto own = sandbox::get_user_sid_bytes(*token)) requesters.push_back(std::move(*own));
    }
    if (auto linked = os::linked_token_user_sid()) requesters.push_back(std::move(*linked));
    if (auto owner = os::handle_owner_sid(home)) requesters.push_back(std::move(*owner));
    if (std::find(requesters.begin(), requesters.end(), *sid) == requesters.end()) {
        return failed(SetupErrorCode::HelperRequestArgsFailed,
                      "real_user " + real_user +
                          " is neither the user this program runs as, nor its linked token's, nor the owner of " +
                          "quarn_home");
    }
    return std::move(*sid);
}

// Who may own what the run touches under quarn_home: the requesting user,
// and those no standard user can act as (SYSTEM, the Administrators group,
// which an elevated run's objects belong to, and this process's own user).
// Anything else belongs to someone who could change it under the run.
std::vector<os::SidBytes> trusted_owners(const os::SidBytes& requesting_user) {
    std::vector<os::SidBytes> out{requesting_user};
    for (const std::string_view text : {os::kLocalSystemSid, os::kAdministratorsSid}) {
        if (auto sid = os::sid_from_string(text)) out.push_back(std::move(*sid));
    }
    if (auto token = os::open_current_process_token_for_query()) {
        if (auto own = sandbox::get_user_sid_bytes(*token)) out.push_back(std::move(*own));
    }
    return out;
}

}  // namespace

Result<std::string> generate_password() {
    static constexpr std::array<std::string_view, 4> kKinds = {kUpper, kLower, kDigits, kPunctuation};
    std::string alphabet;
    for (const auto kind : kKinds) alphabet += kind;
    // Bytes at or above this bound would favour the first letters: redrawn.
    const unsigned bound = 256 - 256 % static_cast<unsigned>(alphabet.size());
    for (;;) {
        Secret candidate;
        // Room for the whole password first: a string that grew would free
        // its smaller buffers holding the first characters, unwiped.
        candidate.text.reserve(kPasswordLength);
        while (candidate.text.size() < kPasswordLength) {
            std::array<std::uint8_t, 64> bytes{};
            TRY(os::fill_random(bytes));
            for (const std::uint8_t byte : bytes) {
                if (byte >= bound || candidate.text.size() == kPasswordLength) continue;
                candidate.text += alphabet[byte % alphabet.size()];
            }
            volatile std::uint8_t* drawn = bytes.data();
            for (std::size_t i = 0; i < bytes.size(); ++i) drawn[i] = 0;
        }
        bool every_kind = true;
        for (const auto kind : kKinds) {
            every_kind = every_kind && candidate.text.find_first_of(kind) != std::string::npos;
        }
        if (every_kind) return std::string(candidate.text);
    }
}

Outcome<ProvisionSummary> run_provisioning(const protocol::ElevationPayload& payload,
                                           std::chrono::milliseconds lock_wait) {
    if (payload.refresh_only) {
        return failed(SetupErrorCode::HelperRequestArgsFailed, "a refresh payload is not a provisioning run");
    }
    if (payload.offline_username != kOfflineUsername || payload.online_username != kOnlineUsername) {
        return failed(SetupErrorCode::HelperRequestArgsFailed,
                      "refusing to provision accounts other than " + std::string(kOfflineUsername) + " and " +
                          std::string(kOnlineUsername));
    }
    // Grants belong to the refresh, which runs with the user's own rights.
    // Made here they would be made with an administrator's, for SIDs read
    // from a file the requester writes ("cap_sid") on roots the requester
    // names: any folder of the machine for anyone.
    if (payload_has_roots(payload)) {
        return failed(SetupErrorCode::HelperRequestArgsFailed,
                      "a provisioning payload names no read roots, write roots or deny paths");
    }
    // One provisioning at a time on the machine: two runs would reset the
    // accounts in turn and leave a users file that matches neither.
    auto lock = os::MachineLock::acquire(kProvisioningLockName, lock_wait);
    if (!lock) {
        return failed(SetupErrorCode::HelperSandboxLockFailed,
                      "take the machine's provisioning lock: " + lock.error().display_chain());
    }
    const std::string& home = payload.quarn_home;
    const std::string sandbox_dir = sandbox_dir_of(home);
    const std::string secrets_dir = join_path(home, sandbox::kSandboxSecretsDirName);
    const std::string bin_dir = join_path(home, sandbox::kHelperBinDirName);
    const std::array<std::string, 3> state_dirs = {sandbox_dir, secrets_dir, bin_dir};
    auto held = hold_state_folders(home, state_dirs);
    if (!held) return pnl::unexpected(std::move(held).error());
    auto user = requesting_user_sid(payload.real_user, held->home());
    if (!user) return pnl::unexpected(std::move(user).error());
    if (auto owned = refuse_foreign_owners(*held, trusted_owners(*user)); !owned) {
        return pnl::unexpected(std::move(owned).error());
    }
    if (auto restricted = os::restrict_folder_to_user(secrets_dir, *user); !restricted) {
        return failed(SetupErrorCode::HelperSandboxDirCreateFailed,
                      "restrict " + secrets_dir + " to " + payload.real_user + ": " + restricted.error().display_chain());
    }

    // The marker says that the accounts and the users file agree. From the
    // first reset until the new users file is in place they do not, so the
    // marker goes first: a run that fails midway leaves a setup that
    // launches report as required, not one whose passwords fail at logon.
    const std::string marker_path = join_path(sandbox_dir, sandbox::kSetupMarkerFileName);
    if (auto removed = os::remove_file_entry(marker_path); !removed) {
        const auto code = removed.error().first_os_code();
        if (code != os::kErrorFileNotFound && code != os::kErrorPathNotFound) {
            return failed(SetupErrorCode::HelperSetupMarkerWriteFailed,
                          "remove " + marker_path + ": " + removed.error().display_chain());
        }
    }

    ProvisionSummary summary;
    std::array<ProtectedAccount, 2> accounts;
    const std::array<std::string_view, 2> names = {kOfflineUsername, kOnlineUsername};
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string name(names[i]);
        Secret password;
        auto generated = generate_password();
        if (!generated) {
            return failed(SetupErrorCode::HelperUserProvisionFailed,
                          "generate a password for " + name + ": " + generated.error().display_chain());
        }
        password.text = std::move(*generated);
        if (auto set = os::create_or_reset_local_user(name, password.text); !set) {
            return failed(SetupErrorCode::HelperUserCreateOrUpdateFailed,
                          "create or update " + name + ": " + set.error().display_chain());
        }
        auto blob = os::dpapi_protect(password.text);
        if (!blob) {
            return failed(SetupErrorCode::HelperDpapiProtectFailed,
                          "protect the password of " + name + ": " + blob.error().display_chain());
        }
        accounts[i] = {name, base64::encode(*blob)};
        summary.accounts.push_back(name);
    }

    // The runner the sandbox accounts start is copied into the helper bin
    // folder by the user's own launcher; nobody else may write there, or
    // they would choose what the child runs as. The accounts may read and
    // run it, nothing more.
    std::vector<os::SidBytes> runner_readers;
    for (const auto name : names) {
        auto sid = os::lookup_account_sid(name);
        if (!sid) {
            return failed(SetupErrorCode::HelperSidResolveFailed,
                          "resolve " + std::string(name) + ": " + sid.error().display_chain());
        }
        runner_readers.push_back(std::move(*sid));
    }
    if (auto restricted = os::restrict_folder_to_user(bin_dir, *user, runner_readers); !restricted) {
        return failed(SetupErrorCode::HelperSandboxDirCreateFailed,
                      "restrict " + bin_dir + " to " + payload.real_user + ": " + restricted.error().display_chain());
    }

    const std::string users_path = join_path(secrets_dir, sandbox::kSandboxUsersFileName);
    auto users = users_file_text(accounts[0], accounts[1]);
    if (!users) {
        return failed(SetupErrorCode::HelperUsersFileWriteFailed,
                      "write " + users_path + ": " + users.error().display_chain());
    }
    if (auto written = os::write_file_atomically(users_path, *users); !written) {
        return failed(SetupErrorCode::HelperUsersFileWriteFailed,
                      "write " + users_path + ": " + written.error().display_chain());
    }
    // The rules before the marker: a marker claims them.
    if (auto rules = make_offline_firewall_rules(payload); !rules) return pnl::unexpected(std::move(rules).error());
    auto marker = marker_text(payload);
    if (!marker) {
        return failed(SetupErrorCode::HelperSetupMarkerWriteFailed,
                      "write " + marker_path + ": " + marker.error().display_chain());
    }
    if (auto written = os::write_file_atomically(marker_path, *marker); !written) {
        return failed(SetupErrorCode::HelperSetupMarkerWriteFailed,
                      "write " + marker_path + ": " + written.error().display_chain());
    }

    return summary;
}

}  // namespace pnl::setup_program
