/*
 * Builds the sandbox fixture machine from a recipe. damaged_setup turns one SetupDamage into a
 * recipe that differs from the defaults in a single field, and prepare_sandbox_machine carries
 * that recipe out under a home folder. It draws fresh passwords, hands each account that should
 * exist to the caller's callback, then writes the setup marker and the users file through the
 * platform layer. Every refused platform step becomes a std::runtime_error through must, which
 * names the step.
 */
#include "tests/support/sandbox_machine.hpp"

#include <random>
#include <stdexcept>

#include "common/base64.hpp"
#include "common/json_value.hpp"
#include "os/dpapi.hpp"
#include "os/file_copy.hpp"
#include "os/file_store.hpp"

namespace pnl::test {
namespace {

// Unwraps a result or throws std::runtime_error with `what` followed by the error's chain, so a
// fixture failure names the step that failed; the value is moved out.
template <class T>
T must(Result<T> result, std::string_view what) {
    if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().display_chain());
    return std::move(*result);
}

void must(Result<void> result, std::string_view what) {
    if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().display_chain());
}

// Joins with a backslash because these are Windows path texts; `dir` must not end in a separator,
// or the result carries two.
std::string join(std::string_view dir, std::string_view name) { return std::string(dir) + "\\" + std::string(name); }

// Creates the folder first and truncates any existing file. It flushes explicitly, so a failing
// flush throws like every other step.
void write_file(const std::string& dir, std::string_view name, std::string_view content) {
    must(os::create_directories(dir), "create " + dir);
    const std::string path = join(dir, name);
    auto out = must(os::OutputFile::open_truncate(path), "open " + path);
    must(out.write_all(content), "write " + path);
    must(out.flush(), "flush " + path);
}

// Long, distinct and with a character outside ASCII, so that a search for
// it cannot hit by chance and the UTF-8 step is exercised.
std::string fresh_password(std::string_view account) {
    // 57 characters; sizeof also counts the terminating null, hence the minus one when drawing an
    // index.
    static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    std::random_device random;
    std::string out = "pw-" + std::string(account) + "-";
    for (int i = 0; i < 24; ++i) out += kAlphabet[random() % (sizeof kAlphabet - 1)];
    // For example "pw-offline-" (11 bytes), 24 drawn characters, "-" and the two-byte sequence
    // make 38 bytes.
    return out + "-\xC3\x9F";
}

// Gives the text stored in the users file for each form. Only protected_utf8 yields something that
// decrypts back to `clear`; the other forms ignore it.
std::string stored_password(PasswordForm form, const std::string& clear) {
    switch (form) {
        case PasswordForm::protected_utf8:
            return base64::encode(must(os::dpapi_protect(clear), "protect a password"));
        case PasswordForm::not_base64:
            return "%%% not base64 %%%";
        case PasswordForm::not_a_blob:
            // Valid base64, so decoding succeeds and the failure comes only when DPAPI is asked to
            // unprotect the bytes.
            return base64::encode("these bytes were never protected by anything");
        case PasswordForm::not_utf8:
            // Really protected, so unprotecting succeeds and only the UTF-8 check of the clear
            // bytes fails.
            return base64::encode(must(os::dpapi_protect("\xFF\xFE not utf-8 \xC0"), "protect bytes"));
    }
    // Reached only for a value outside the enumerators.
    return {};
}

// present maps to no flags; missing also gives 0, but prepare_sandbox_machine never passes a
// missing account to create_account.
std::uint32_t flags_of(AccountState state) {
    switch (state) {
        case AccountState::disabled: return kAccountDisabledFlag;
        case AccountState::password_expired: return kPasswordExpiredFlag;
        default: return 0;
    }
}

}  // namespace

// Starts from the default recipe and changes exactly one field; for example other_marker_version
// sets marker_version to 4 against the default 5, and none returns the defaults unchanged.
SandboxMachineRecipe damaged_setup(SetupDamage damage) {
    SandboxMachineRecipe recipe;
    switch (damage) {
        case SetupDamage::none: break;
        case SetupDamage::missing_marker: recipe.marker = false; break;
        case SetupDamage::unparsable_marker: recipe.marker_unparsable = true; break;
        case SetupDamage::other_marker_version: recipe.marker_version = 4; break;
        // Differs from the default name only in letter case.
        case SetupDamage::marker_names_other_accounts: recipe.marker_online_username = "tolvabonline"; break;
        case SetupDamage::proxy_mismatch: recipe.marker_proxy_ports = {8080}; break;
        case SetupDamage::missing_users_file: recipe.users_file = false; break;
        case SetupDamage::other_users_version: recipe.users_version = 6; break;
        case SetupDamage::record_names_other_account: recipe.offline_record_username = "SomeoneElse"; break;
        case SetupDamage::undecodable_password: recipe.offline_password = PasswordForm::not_base64; break;
        case SetupDamage::password_not_a_blob: recipe.offline_password = PasswordForm::not_a_blob; break;
        case SetupDamage::password_not_utf8: recipe.offline_password = PasswordForm::not_utf8; break;
        case SetupDamage::missing_account: recipe.offline_account = AccountState::missing; break;
        case SetupDamage::disabled_account: recipe.online_account = AccountState::disabled; break;
        case SetupDamage::expired_password: recipe.offline_account = AccountState::password_expired; break;
    }
    return recipe;
}

// Both name functions cover every enumerator, so a new SetupDamage needs a case here, in
// damage_switch, in damaged_setup and in kAllSetupDamages.
const char* damage_name(SetupDamage damage) {
    switch (damage) {
        case SetupDamage::none: return "none";
        case SetupDamage::missing_marker: return "missing marker";
        case SetupDamage::unparsable_marker: return "unparsable marker";
        case SetupDamage::other_marker_version: return "marker of version 4";
        case SetupDamage::marker_names_other_accounts: return "marker names other accounts";
        case SetupDamage::proxy_mismatch: return "marker proxy ports differ from the request's";
        case SetupDamage::missing_users_file: return "missing users file";
        case SetupDamage::other_users_version: return "users file of version 6";
        case SetupDamage::record_names_other_account: return "offline record names another account";
        case SetupDamage::undecodable_password: return "password not base64";
        case SetupDamage::password_not_a_blob: return "password not a DPAPI blob";
        case SetupDamage::password_not_utf8: return "password not UTF-8";
        case SetupDamage::missing_account: return "offline account missing";
        case SetupDamage::disabled_account: return "online account disabled";
        case SetupDamage::expired_password: return "offline password expired";
    }
    return "?";
}

std::string damage_switch(SetupDamage damage) {
    switch (damage) {
        case SetupDamage::none: return "none";
        case SetupDamage::missing_marker: return "missing-marker";
        case SetupDamage::unparsable_marker: return "unparsable-marker";
        case SetupDamage::other_marker_version: return "other-marker-version";
        case SetupDamage::marker_names_other_accounts: return "marker-names-other-accounts";
        case SetupDamage::proxy_mismatch: return "proxy-mismatch";
        case SetupDamage::missing_users_file: return "missing-users-file";
        case SetupDamage::other_users_version: return "other-users-version";
        case SetupDamage::record_names_other_account: return "record-names-other-account";
        case SetupDamage::undecodable_password: return "undecodable-password";
        case SetupDamage::password_not_a_blob: return "password-not-a-blob";
        case SetupDamage::password_not_utf8: return "password-not-utf8";
        case SetupDamage::missing_account: return "missing-account";
        case SetupDamage::disabled_account: return "disabled-account";
        case SetupDamage::expired_password: return "expired-password";
    }
    return "?";
}

PreparedSandboxMachine prepare_sandbox_machine(std::string_view quarn_home, const SandboxMachineRecipe& recipe,
                                               const CreateAccount& create_account) {
    // The passwords are drawn before anything is written, so the accounts and the users file carry
    // the same ones; they are drawn even for accounts that will be missing.
    PreparedSandboxMachine prepared{fresh_password("offline"), fresh_password("online")};

    // Accounts come first, through the caller's callback, which receives the flags word for a
    // disabled or expired state.
    if (recipe.offline_account != AccountState::missing) {
        create_account("TolvaBOffline", prepared.offline_password, flags_of(recipe.offline_account));
    }
    if (recipe.online_account != AccountState::missing) {
        create_account("TolvaBOnline", prepared.online_password, flags_of(recipe.online_account));
    }

    if (recipe.marker) {
        json::Value marker = {
            {"version", recipe.marker_version},
            {"offline_username", recipe.marker_offline_username},
            {"online_username", recipe.marker_online_username},
            {"created_at", "2026-01-01T00:00:00Z"},
            {"proxy_ports", recipe.marker_proxy_ports},
            {"allow_local_binding", recipe.marker_allow_local_binding},
            // A newer setup program may add keys; readers ignore them.
            {"setup_program", "fixture"},
        };
        // The unparsable form is JSON cut off after its first key, so the text fails to parse at
        // all rather than carrying another version.
        const std::string text = recipe.marker_unparsable ? std::string("{\"version\": 5, ") : marker.dump();
        write_file(join(quarn_home, ".sandbox"), "setup_marker.json", text);
    }
    // Each record's password follows its own form, so damaging the offline one leaves the online
    // record intact.
    if (recipe.users_file) {
        const json::Value users = {
            {"version", recipe.users_version},
            {"offline",
             {{"username", recipe.offline_record_username},
              {"password", stored_password(recipe.offline_password, prepared.offline_password)}}},
            {"online",
             {{"username", recipe.online_record_username},
              {"password", stored_password(recipe.online_password, prepared.online_password)}}},
        };
        write_file(join(quarn_home, ".sandbox-secrets"), "sandbox_users.json", users.dump());
    }
    // The clear passwords are returned so that a test can search the program's output and files
    // for them.
    return prepared;
}

}  // namespace pnl::test
