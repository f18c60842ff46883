#include "os/process.hpp"
#include "os/win32/windows.hpp"

#include <shellapi.h>

#include <cstdlib>

namespace pnl::os {

void prepare_process() {}

std::vector<std::string> arguments(int, char**) {
    std::vector<std::string> out;
    int count = 0;
    const win32::UniqueLocal<LPWSTR*> args(::CommandLineToArgvW(::GetCommandLineW(), &count));
    if (!args) return out;
    for (int i = 1; i < count; ++i) out.push_back(win32::narrow_lossy(args.get()[i]));
    return out;
}

Result<std::string> current_exe_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return pnl::unexpected(os_error("read the executable path"));
        // A full buffer means the path may have been cut short; grow and retry.
        if (n < buf.size()) {
            buf.resize(n);
            return win32::narrow_lossy(buf);
        }
        if (buf.size() >= 32768) return pnl::unexpected(Error::from_os("read the executable path", ERROR_INSUFFICIENT_BUFFER));
        buf.resize(buf.size() * 2);
    }
}

void exit_now(int code) {
    // ExitProcess would run DLL detach code that can wait on locks held by a
    // blocked writer thread; this ends the process where it stands.
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
    std::_Exit(code);
}

}  // namespace pnl::os
