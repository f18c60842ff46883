// The account lookups over the machine's account records: the host layer's,
// and the Windows test programs' (the records variant links this file too),
// whose machine has no local accounts of its own. The process's own user is
// known by its SID and name even where the records do not list it.
#include "os/account_records.hpp"
#include "os/accounts.hpp"
#include "os/win32_errors.hpp"

namespace pnl::os {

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
