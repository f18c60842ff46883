/*
 * Keeps the machine's account records as one file in the machine folder and builds the process's
 * own user from its SID text and its passwd name. When no machine folder is named, or the file is
 * absent, reading gives an empty account list rather than an error. Writing, by contrast, fails
 * without a machine folder.
 */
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
    // A failure to read is returned as it stands; an absent file comes back as an empty optional
    // and is handled on the next line.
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

}  // namespace pnl::os
