// Local accounts as the system names them: account name to SID, SID to
// account name, and the flags of a local user.
//
// Host layer, and the Windows test build (Wine has no local accounts to
// create): the accounts are the records of os/account_records.hpp in the
// file "accounts" of the machine folder named by LAUNCH_HOST_MACHINE.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "os/sid_text.hpp"
#include "os/win32_errors.hpp"

namespace pnl::os {

// NetUserGetInfo's answer for an account that does not exist.
inline constexpr std::uint32_t kNerrUserNotFound = 2221;

// The kinds of SID_NAME_USE, numbered as the system numbers them.
enum class SidUse : std::uint32_t {
    user = 1,
    group = 2,
    domain = 3,
    alias = 4,
    well_known_group = 5,
    deleted_account = 6,
    invalid = 7,
    unknown = 8,
    computer = 9,
    label = 10,
    logon_session = 11,
};

struct AccountName {
    std::string domain;
    std::string name;
    SidUse use = SidUse::unknown;
};

// LookupAccountNameW on the local system; starts with a 68-byte SID buffer
// and an empty domain buffer and grows both to the sizes the call reports
// while it answers ERROR_INSUFFICIENT_BUFFER. The SID is cut to the size
// reported. The error reads "LookupAccountNameW failed for <name>".
[[nodiscard]] Result<SidBytes> lookup_account_sid(std::string_view account_name);
// LookupAccountSidW on the local system with 256-character name and domain
// buffers.
[[nodiscard]] Result<AccountName> lookup_account_name(std::span<const std::uint8_t> sid);
// NetUserGetInfo level 1: the account's flags word. A missing account is the
// error code kNerrUserNotFound.
[[nodiscard]] Result<std::uint32_t> local_user_flags(std::string_view name);

// The account name of the user this process runs as (GetUserNameW; the host
// layer: the login name of the effective user). Not one of the swapped
// account functions: Wine answers it for its one user.
[[nodiscard]] Result<std::string> current_user_name();

}  // namespace pnl::os
