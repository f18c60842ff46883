/*
 * Reads one environment variable, or the whole environment block of the process, as UTF-8 text
 * converted lossily from wide strings.
 */
#include "os/env.hpp"
#include "os/win32/windows.hpp"

namespace pnl::os {

std::optional<std::string> env_var(std::string_view name) {
    auto wide = win32::widen(name);
    if (!wide) return std::nullopt;
    std::wstring buf(256, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(wide->c_str(), buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            if (LastError().code() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < buf.size()) {
            buf.resize(n);
            return win32::narrow_lossy(buf);
        }
        // A buffer that is too small makes the call return the size it needs, terminator included:
        // a 300-character value gives 301, the buffer grows to 301, and the next pass returns 300.
        buf.resize(n);
    }
}

std::vector<std::pair<std::string, std::string>> environment() {
    std::vector<std::pair<std::string, std::string>> out;
    const win32::UniqueEnvironmentBlock block(::GetEnvironmentStringsW());
    if (!block) return out;
    // The block ends at an empty entry, and an entry with no '=' after its first character is
    // skipped.
    for (const wchar_t* p = block.get(); *p != L'\0';) {
        const std::wstring_view entry(p);
        p += entry.size() + 1;
        // Names may begin with '=' (the per-drive current directories); the
        // separator is the first '=' after the first character.
        const auto eq = entry.find(L'=', 1);
        if (eq == std::wstring_view::npos) continue;
        out.emplace_back(win32::narrow_lossy(entry.substr(0, eq)), win32::narrow_lossy(entry.substr(eq + 1)));
    }
    return out;
}

}  // namespace pnl::os
