#include "os/append_file.hpp"
#include "os/win32/windows.hpp"

#include <algorithm>

namespace pnl::os {

void AppendFile::close() {
    if (raw_ != kNone) ::CloseHandle(reinterpret_cast<HANDLE>(raw_));
    raw_ = kNone;
}

Result<AppendFile> AppendFile::open(std::string_view path) {
    TRY_ASSIGN(const std::wstring wide, win32::widen(path));
    // Append-only access: every write lands at the current end of the file,
    // whoever else appends at the same time.
    const HANDLE h = ::CreateFileW(wide.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return pnl::unexpected(win32::last_error("open " + std::string(path) + " for appending"));
    }
    return AppendFile(reinterpret_cast<std::intptr_t>(h));
}

Result<void> AppendFile::append(std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!::WriteFile(reinterpret_cast<HANDLE>(raw_), bytes.data(), want, &written, nullptr)) {
            return pnl::unexpected(win32::last_error("append to file"));
        }
        bytes.remove_prefix(written);
    }
    return {};
}

}  // namespace pnl::os
