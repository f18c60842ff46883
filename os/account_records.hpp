// The host machine's local accounts, one file that tests, the demo and the
// setup program write: "accounts" in the machine folder. One account per
// line, fields separated by one tab:
//
//   name <TAB> SID string <TAB> flags [<TAB> further fields]
//
// Flags are the local-user flags word (UF_*), in decimal or "0x" hex. The
// fourth field is reserved for the account's protected password; readers
// here ignore it and anything after it. Empty lines and lines starting with
// "#" are comments. Names compare ignoring ASCII case, as Windows compares
// account names; the first of equal names counts. A line that breaks these
// rules makes the whole file unreadable rather than being skipped, so that a
// damaged file is noticed instead of losing an account quietly.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "os/accounts.hpp"

namespace pnl::os {

inline constexpr std::string_view kAccountRecordsFile = "accounts";
// The domain the records' accounts belong to, as a lookup reports it.
inline constexpr std::string_view kAccountRecordsDomain = "LAUNCH-HOST";

struct AccountRecord {
    std::string name;
    std::string sid;
    std::uint32_t flags = 0;
    // Fields past the flags, kept as written (the protected password).
    std::vector<std::string> reserved;
};

[[nodiscard]] Result<std::vector<AccountRecord>> parse_account_records(std::string_view text);
[[nodiscard]] std::string format_account_records(const std::vector<AccountRecord>& records);

[[nodiscard]] const AccountRecord* find_account_by_name(const std::vector<AccountRecord>& records,
                                                        std::string_view name);
// By SID string, compared ignoring ASCII case.
[[nodiscard]] const AccountRecord* find_account_by_sid(const std::vector<AccountRecord>& records,
                                                       std::string_view sid);

// The account lookups of os/accounts.hpp answered from records, with the
// errors the system gives: kErrorNoneMapped for an unknown name or SID,
// kNerrUserNotFound for the flags of an unknown user.
[[nodiscard]] Result<SidBytes> records_lookup_account_sid(const std::vector<AccountRecord>& records,
                                                          std::string_view account_name);
[[nodiscard]] Result<AccountName> records_lookup_account_name(const std::vector<AccountRecord>& records,
                                                              std::span<const std::uint8_t> sid);
[[nodiscard]] Result<std::uint32_t> records_local_user_flags(const std::vector<AccountRecord>& records,
                                                             std::string_view name);

}  // namespace pnl::os
