// Wine has no logon: in the Windows test programs the account records decide,
// and the program runs as the current user with the launcher's environment.
#include "os/account_records.hpp"
#include "os/process.hpp"
#include "os/win32/process_start.hpp"

namespace pnl::os {

Result<Process> start_with_logon(const LogonStart& start) {
    TRY_ASSIGN(const auto records, machine_account_records());
    TRY(records_check_logon(records, start.username, start.password));
    TRY_ASSIGN(const std::wstring application, win32::widen(start.application));
    TRY_ASSIGN(std::wstring line, win32::widen(start.command_line));
    TRY_ASSIGN(const std::wstring cwd, win32::widen(start.cwd));
    TRY_ASSIGN(win32::NullStdio stdio, win32::null_stdio(STARTF_FORCEOFFFEEDBACK));
    STARTUPINFOW& startup = stdio.startup;
    PROCESS_INFORMATION info{};
    const win32::ErrorModeScope error_mode;
    if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, start.creation_flags, nullptr,
                          cwd.c_str(), &startup, &info)) {
        return pnl::unexpected(os_error("CreateProcessWithLogonW failed"));
    }
    ::CloseHandle(info.hThread);
    return Process::adopt(reinterpret_cast<std::intptr_t>(info.hProcess), info.dwProcessId);
}

}  // namespace pnl::os
