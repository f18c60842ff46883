// The system's own start as another account. The Windows test programs link
// the account records' stand-in instead (records/logon.cpp).
#include "os/process.hpp"
#include "os/win32/process_start.hpp"

#include "common/secret.hpp"

namespace pnl::os {

Result<Process> start_with_logon(const LogonStart& start) {
    TRY_ASSIGN(const std::wstring user, win32::widen(start.username));
    TRY_ASSIGN(const std::wstring domain, win32::widen(start.domain));
    WipedString<wchar_t> password;
    TRY(win32::widen_secret(start.password, password.text));
    TRY_ASSIGN(const std::wstring application, win32::widen(start.application));
    // The line is not const because CreateProcessWithLogonW takes a writable command line buffer.
    TRY_ASSIGN(std::wstring line, win32::widen(start.command_line));
    TRY_ASSIGN(const std::wstring cwd, win32::widen(start.cwd));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // STARTF_FORCEOFFFEEDBACK keeps the busy cursor from showing while the new process starts.
    startup.dwFlags = STARTF_FORCEOFFFEEDBACK;
    PROCESS_INFORMATION info{};
    BOOL started = FALSE;
    {
        // The ErrorModeScope lives only for the call, so whatever it sets ends once the call
        // returns.
        const win32::ErrorModeScope error_mode;
        started = ::CreateProcessWithLogonW(user.c_str(), domain.c_str(), password.text.c_str(), start.logon_flags,
                                            application.c_str(), line.data(), start.creation_flags, nullptr,
                                            cwd.c_str(), &startup, &info);
    }
    if (!started) return pnl::unexpected(os_error("CreateProcessWithLogonW failed"));
    ::CloseHandle(info.hThread);
    return Process::adopt(reinterpret_cast<std::intptr_t>(info.hProcess), info.dwProcessId);
}

}  // namespace pnl::os
