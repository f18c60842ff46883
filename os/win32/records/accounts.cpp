// The account lookups of the Windows test programs: the host layer's records,
// read from the machine folder that LAUNCH_HOST_MACHINE names as Windows path
// text, because Wine has no local accounts. Every other call of those
// programs is the system's own; the shipped programs link system/ instead.
#include "os/account_records.hpp"
#include "os/accounts.hpp"
#include "os/env.hpp"
#include "os/file_store.hpp"
#include "os/filesystem.hpp"
#include "os/local_users.hpp"

namespace pnl::os {
namespace {

constexpr std::size_t kMaxRecordsFile = 1024 * 1024;

}  // namespace

Result<std::vector<AccountRecord>> machine_account_records() {
    const auto machine = env_var("LAUNCH_HOST_MACHINE");
    if (!machine || machine->empty()) return std::vector<AccountRecord>();
    const std::string path = *machine + "\\" + std::string(kAccountRecordsFile);
    auto meta = symlink_metadata(path);
    if (meta && !meta->has_value()) return std::vector<AccountRecord>();
    TRY_ASSIGN(const std::string text, read_small_file(path, kMaxRecordsFile));
    return parse_account_records(text);
}

Result<void> write_machine_account_records(const std::vector<AccountRecord>& records) {
    const auto machine = env_var("LAUNCH_HOST_MACHINE");
    if (!machine || machine->empty()) return fail("write account records: LAUNCH_HOST_MACHINE names no machine");
    return write_file_atomically(*machine + "\\" + std::string(kAccountRecordsFile), format_account_records(records));
}

Result<void> create_or_reset_local_user(std::string_view name, std::string_view password) {
    TRY_ASSIGN(auto records, machine_account_records());
    TRY(records_create_or_reset_user(records, name, password));
    return write_machine_account_records(records);
}

Result<SidBytes> lookup_account_sid(std::string_view account_name) {
    TRY_ASSIGN(const auto records, machine_account_records());
    return records_lookup_account_sid(records, account_name);
}

Result<AccountName> lookup_account_name(std::span<const std::uint8_t> sid) {
    TRY_ASSIGN(const auto records, machine_account_records());
    return records_lookup_account_name(records, sid);
}

Result<std::uint32_t> local_user_flags(std::string_view name) {
    TRY_ASSIGN(const auto records, machine_account_records());
    return records_local_user_flags(records, name);
}

}  // namespace pnl::os
