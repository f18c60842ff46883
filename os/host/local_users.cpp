/*
 * Loads the machine's account records, creates or resets the named user in them, and writes the
 * records back.
 */
#include "os/local_users.hpp"

#include "os/account_records.hpp"

namespace pnl::os {

Result<void> create_or_reset_local_user(std::string_view name, std::string_view password) {
    TRY_ASSIGN(auto records, machine_account_records());
    TRY(records_create_or_reset_user(records, name, password));
    return write_machine_account_records(records);
}

}  // namespace pnl::os
