#include "os/accounts.hpp"

#include <string>

#include "os/account_records.hpp"
#include "os/host/machine.hpp"
#include "os/host/records.hpp"
#include "os/sid_text.hpp"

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

Result<ProcessUser> machine_process_user() {
    auto sid = parse_sid_string(host::process_user_sid());
    if (!sid) return fail("process user SID " + host::process_user_sid() + " is not a SID");
    TRY_ASSIGN(std::string name, current_user_name());
    return ProcessUser{std::move(*sid), std::move(name)};
}

Result<SidBytes> lookup_account_sid(std::string_view account_name) {
    TRY_ASSIGN(const auto records, machine_account_records());
    auto found = records_lookup_account_sid(records, account_name);
    if (found || found.error().first_os_code() != kErrorNoneMapped) return found;
    TRY_ASSIGN(const ProcessUser self, machine_process_user());
    return records_lookup_account_sid(records, account_name, &self);
}

Result<AccountName> lookup_account_name(std::span<const std::uint8_t> sid) {
    TRY_ASSIGN(const auto records, machine_account_records());
    auto found = records_lookup_account_name(records, sid);
    if (found || found.error().first_os_code() != kErrorNoneMapped) return found;
    TRY_ASSIGN(const ProcessUser self, machine_process_user());
    return records_lookup_account_name(records, sid, &self);
}

Result<std::uint32_t> local_user_flags(std::string_view name) {
    TRY_ASSIGN(const auto records, machine_account_records());
    return records_local_user_flags(records, name);
}

}  // namespace pnl::os
