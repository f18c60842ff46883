// Creating the sandbox's local user accounts, or putting an existing one
// back into the state the sandbox needs: a new password, enabled, the
// password never expiring.
//
// Windows: NetUserAdd at level 1 (USER_PRIV_USER, the flags below); when the
// account exists already (NERR_UserExists), NetUserSetInfo at level 1003 (the
// password) and then 1008 (the flags). Host layer and the Windows test build
// (Wine has no local accounts): the account records of
// os/account_records.hpp, where the account keeps its SID and gets the
// password's verifier, never the password.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.hpp"

namespace pnl::os {

// UF_SCRIPT | UF_NORMAL_ACCOUNT | UF_DONT_EXPIRE_PASSWD: enabled, and a
// password that never expires.
inline constexpr std::uint32_t kSandboxUserFlags = 0x1 | 0x200 | 0x10000;
// NetUserAdd's answer for a name that is taken.
inline constexpr std::uint32_t kNerrUserExists = 2224;

// Creates the account or resets it as above. The error names the call and
// the account, with the system's code; the password appears in none.
[[nodiscard]] Result<void> create_or_reset_local_user(std::string_view name, std::string_view password);

}  // namespace pnl::os
