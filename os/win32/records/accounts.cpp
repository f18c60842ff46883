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
#include "os/security.hpp"
#include "os/win32/windows.hpp"

#include <vector>

namespace pnl::os {
namespace {

constexpr std::uint32_t kMaxTokenUser = 4096;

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

// Under Wine the token's user is whatever the prefix was made for
// (S-1-5-21-0-0-0-1000 as measured), so it is read, not assumed.
Result<ProcessUser> machine_process_user() {
    TRY_ASSIGN(const Token token, open_current_process_token_for_query());
    const std::uint32_t size = token_user_size(token);
    if (size < sizeof(TOKEN_USER) || size > kMaxTokenUser) return fail("invalid TokenUser query size");
    // TOKEN_USER holds a pointer, so the buffer is aligned for one.
    std::vector<void*> storage((size + sizeof(void*) - 1) / sizeof(void*));
    const std::span<std::uint8_t> buffer(reinterpret_cast<std::uint8_t*>(storage.data()), size);
    TRY(read_token_user(token, buffer));
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    const auto* sid = static_cast<const std::uint8_t*>(user->User.Sid);
    if (sid < buffer.data() || sid >= buffer.data() + buffer.size() || !::IsValidSid(user->User.Sid)) {
        return fail("invalid token SID");
    }
    const DWORD length = ::GetLengthSid(user->User.Sid);
    if (length > static_cast<std::size_t>(buffer.data() + buffer.size() - sid)) return fail("invalid token SID size");
    TRY_ASSIGN(std::string name, current_user_name());
    return ProcessUser{SidBytes(sid, sid + length), std::move(name)};
}

}  // namespace pnl::os
