#include "os/accounts.hpp"

#include <unistd.h>

#include <string>

#include "os/account_records.hpp"
#include "os/sid_text.hpp"
#include "os/host/machine.hpp"
#include "os/host/records.hpp"

namespace pnl::os {

// No machine or no file: a machine without local accounts.
Result<std::vector<AccountRecord>> machine_account_records() {
    const auto machine = host::machine_dir();
    if (!machine) return std::vector<AccountRecord>();
    TRY_ASSIGN(const auto text, host::read_record(*machine + "/" + std::string(kAccountRecordsFile)));
    if (!text) return std::vector<AccountRecord>();
    return parse_account_records(*text);
}

Result<void> write_machine_account_records(const std::vector<AccountRecord>& records) {
    const auto machine = host::machine_dir();
    if (!machine) return fail("write account records: " + std::string(host::kMachineVariable) + " names no machine");
    return host::write_record(*machine + "/" + std::string(kAccountRecordsFile), format_account_records(records));
}

namespace {

// The host user is a user of every machine, as the logged-on user is on
// Windows: its name is the login name, its SID the token user's.
std::string host_user_sid() { return "S-1-5-21-0-0-0-" + std::to_string(::getuid()); }

}  // namespace

Result<SidBytes> lookup_account_sid(std::string_view account_name) {
    TRY_ASSIGN(const auto records, machine_account_records());
    auto found = records_lookup_account_sid(records, account_name);
    if (!found && found.error().first_os_code() == kErrorNoneMapped) {
        if (auto me = current_user_name(); me && *me == account_name) {
            if (auto sid = parse_sid_string(host_user_sid())) return std::move(*sid);
        }
    }
    return found;
}

Result<AccountName> lookup_account_name(std::span<const std::uint8_t> sid) {
    TRY_ASSIGN(const auto records, machine_account_records());
    auto found = records_lookup_account_name(records, sid);
    if (!found && found.error().first_os_code() == kErrorNoneMapped && format_sid_bytes(sid) == host_user_sid()) {
        if (auto me = current_user_name()) return AccountName{std::string(kAccountRecordsDomain), *me, SidUse::user};
    }
    return found;
}

Result<std::uint32_t> local_user_flags(std::string_view name) {
    TRY_ASSIGN(const auto records, machine_account_records());
    return records_local_user_flags(records, name);
}

}  // namespace pnl::os
