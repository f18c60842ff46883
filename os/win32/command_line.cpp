/*
 * Splits a command line by the Windows rules: the text is widened, CommandLineToArgvW splits it,
 * and each argument is narrowed back.
 */
#include "os/win32/windows.hpp"

#include <shellapi.h>

#include "os/command_line.hpp"
#include "os/win32/windows.hpp"

namespace pnl::os {

Result<std::vector<std::string>> command_line_to_argv(std::string_view command_line) {
    TRY_ASSIGN(const std::wstring wide, win32::widen(command_line));
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(wide.c_str(), &argc);
    if (argv == nullptr) {
        // Read at once, before any other call can overwrite it.
        const DWORD code = ::GetLastError();
        return pnl::unexpected(Error::from_os("CommandLineToArgvW", code));
    }
    const win32::UniqueLocal<decltype(argv)> owned(argv);
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) out.push_back(win32::narrow_lossy(argv[i]));
    return out;
}

}  // namespace pnl::os
