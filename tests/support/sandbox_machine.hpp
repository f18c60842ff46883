// A machine prepared for the sandbox as the setup program leaves it: the two
// accounts with their passwords, the users file with the passwords
// DPAPI-protected, and the setup marker. Everything is written through the
// project's own platform layer, so the same fixture serves the host layer
// natively and the real DPAPI under Wine. Creating the accounts is the
// caller's: it is handed each account that should exist.
//
// Each damaged variant changes exactly one thing, so that a test can name the
// fault it shows. The passwords are new for every preparation, so that a
// test can look for them in everything the program wrote or said.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pnl::test {

enum class PasswordForm {
    protected_utf8,  // as the setup program writes it
    not_base64,      // the users file holds text that is no base64
    not_a_blob,      // base64 of bytes that DPAPI refuses
    not_utf8,        // a protected blob whose clear bytes are no UTF-8
};

enum class AccountState { present, missing, disabled, password_expired };

struct SandboxMachineRecipe {
    bool marker = true;
    bool marker_unparsable = false;
    std::uint32_t marker_version = 5;
    std::string marker_offline_username = "TolvaBOffline";
    std::string marker_online_username = "TolvaBOnline";
    std::vector<std::uint16_t> marker_proxy_ports;
    bool marker_allow_local_binding = false;

    bool users_file = true;
    std::uint32_t users_version = 5;
    std::string offline_record_username = "TolvaBOffline";
    std::string online_record_username = "TolvaBOnline";
    PasswordForm offline_password = PasswordForm::protected_utf8;
    PasswordForm online_password = PasswordForm::protected_utf8;

    AccountState offline_account = AccountState::present;
    AccountState online_account = AccountState::present;
};

enum class SetupDamage {
    none,
    missing_marker,
    unparsable_marker,
    other_marker_version,
    marker_names_other_accounts,
    // The marker allows proxy port 8080; a request without proxy variables wants none.
    proxy_mismatch,
    missing_users_file,
    other_users_version,
    record_names_other_account,
    undecodable_password,
    password_not_a_blob,
    password_not_utf8,
    missing_account,
    disabled_account,
    expired_password,
};

inline constexpr SetupDamage kAllSetupDamages[] = {
    SetupDamage::none,
    SetupDamage::missing_marker,
    SetupDamage::unparsable_marker,
    SetupDamage::other_marker_version,
    SetupDamage::marker_names_other_accounts,
    SetupDamage::proxy_mismatch,
    SetupDamage::missing_users_file,
    SetupDamage::other_users_version,
    SetupDamage::record_names_other_account,
    SetupDamage::undecodable_password,
    SetupDamage::password_not_a_blob,
    SetupDamage::password_not_utf8,
    SetupDamage::missing_account,
    SetupDamage::disabled_account,
    SetupDamage::expired_password,
};

[[nodiscard]] SandboxMachineRecipe damaged_setup(SetupDamage damage);
// For test output: "marker of version 4".
[[nodiscard]] const char* damage_name(SetupDamage damage);
// For command lines: "other-marker-version".
[[nodiscard]] std::string damage_switch(SetupDamage damage);

struct PreparedSandboxMachine {
    std::string offline_password;
    std::string online_password;
};

inline constexpr std::uint32_t kAccountDisabledFlag = 0x2;
inline constexpr std::uint32_t kPasswordExpiredFlag = 0x800000;

// Makes one local account with this password and level-1 flags word.
using CreateAccount = std::function<void(std::string_view name, std::string_view password, std::uint32_t flags)>;

// Prepares the setup under `quarn_home` (Windows path text). Throws
// std::runtime_error when the platform layer refuses a step.
PreparedSandboxMachine prepare_sandbox_machine(std::string_view quarn_home, const SandboxMachineRecipe& recipe,
                                               const CreateAccount& create_account);

}  // namespace pnl::test
