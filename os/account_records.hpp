// The host machine's local accounts, one file that tests, the demo and the
// setup program write: "accounts" in the machine folder. One account per
// line, fields separated by one tab:
//
//   name <TAB> SID string <TAB> flags [<TAB> further fields]
//
// Flags are the local-user flags word (UF_*), in decimal or "0x" hex. The
// fourth field, when present, is the password's verifier (below), which a
// logon checks; readers here ignore anything after it. Empty lines and lines starting with
// "#" are comments. Names compare ignoring ASCII case, as Windows compares
// account names; the first of equal names counts. A line that breaks these
// rules makes the whole file unreadable rather than being skipped, so that a
// damaged file is noticed instead of losing an account quietly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "os/accounts.hpp"
#include "os/win32_errors.hpp"

namespace pnl::os {

inline constexpr std::string_view kAccountRecordsFile = "accounts";
// The largest records file of the machine folder that is read.
inline constexpr std::size_t kMaxRecordsFile = 1024 * 1024;
// The domain the records' accounts belong to, as a lookup reports it.
inline constexpr std::string_view kAccountRecordsDomain = "LAUNCH-HOST";

struct AccountRecord {
    std::string name;
    std::string sid;
    std::uint32_t flags = 0;
    // Fields past the flags, kept as written (the password's verifier first).
    std::vector<std::string> reserved;
};

// UF_ACCOUNTDISABLE in the flags word.
inline constexpr std::uint32_t kAccountDisabledFlag = 0x2;

// A password is never kept: its verifier is "sha256:" SALT ":" DIGEST, both
// lower-case hexadecimal, DIGEST the SHA-256 of the 16 salt bytes followed by
// the password. A fresh random salt each time.
[[nodiscard]] Result<std::string> password_verifier(std::string_view password);

// The logon's check against the records: the account exists (else
// ERROR_LOGON_FAILURE, as Windows does not tell a wrong name from a wrong
// password), has a verifier that the password matches (else
// ERROR_LOGON_FAILURE) and is not disabled (else ERROR_ACCOUNT_DISABLED). The
// password appears in no error.
[[nodiscard]] Result<void> records_check_logon(const std::vector<AccountRecord>& records, std::string_view name,
                                               std::string_view password);

// The machine's own records: the host layer's, and the Windows test build's
// (through LAUNCH_HOST_MACHINE). Empty when the machine has none.
[[nodiscard]] Result<std::vector<AccountRecord>> machine_account_records();

// Replaces the machine's records file as a whole (written beside it and
// renamed over it); an error when there is no machine.
[[nodiscard]] Result<void> write_machine_account_records(const std::vector<AccountRecord>& records);

// The first SID a new account of the records gets: its relative ID is the
// first one from 1001 up that no record of this domain holds.
inline constexpr std::string_view kAccountRecordsSidDomain = "S-1-5-21-7-7-7";
// An account as the setup program leaves it: a new record (with a fresh
// SID) or the existing one with its SID kept, the flags
// kSandboxUserFlags of os/local_users.hpp and the new password's verifier
// in place of any old one (further fields are dropped).
[[nodiscard]] Result<void> records_create_or_reset_user(std::vector<AccountRecord>& records, std::string_view name,
                                                        std::string_view password);

[[nodiscard]] Result<std::vector<AccountRecord>> parse_account_records(std::string_view text);
[[nodiscard]] std::string format_account_records(const std::vector<AccountRecord>& records);

[[nodiscard]] const AccountRecord* find_account_by_name(const std::vector<AccountRecord>& records,
                                                        std::string_view name);
// By SID string, compared ignoring ASCII case.
[[nodiscard]] const AccountRecord* find_account_by_sid(const std::vector<AccountRecord>& records,
                                                       std::string_view sid);

// The user this process runs as: the SID its token names and its login
// name. On a real machine that user is an account like any other; the
// records hold only the accounts made for the sandbox, so the lookups answer
// for it themselves, as belonging to the records' domain.
struct ProcessUser {
    SidBytes sid;
    std::string name;
};
// The host layer's and the Windows test build's (from the process token and
// the login name).
[[nodiscard]] Result<ProcessUser> machine_process_user();

// The account lookups of os/accounts.hpp answered from records, with the
// errors the system gives: kErrorNoneMapped for an unknown name or SID,
// kNerrUserNotFound for the flags of an unknown user. A name may be given as
// "DOMAIN\name" with the records' domain (in any case). When no record
// matches, `self` (if given) answers for the process's own user: its SID
// for its name, its name for its SID.
[[nodiscard]] Result<SidBytes> records_lookup_account_sid(const std::vector<AccountRecord>& records,
                                                          std::string_view account_name,
                                                          const ProcessUser* self = nullptr);
[[nodiscard]] Result<AccountName> records_lookup_account_name(const std::vector<AccountRecord>& records,
                                                              std::span<const std::uint8_t> sid,
                                                              const ProcessUser* self = nullptr);
[[nodiscard]] Result<std::uint32_t> records_local_user_flags(const std::vector<AccountRecord>& records,
                                                             std::string_view name);

}  // namespace pnl::os
