#include "os/append_file.hpp"
#include "os/win32/windows.hpp"

#include <algorithm>

namespace pnl::os {

Result<AppendFile> AppendFile::open(std::string_view path) {
    TRY_ASSIGN(const std::wstring wide, win32::widen_path(path));
    // Append-only access: every write lands at the current end of the file,
    // whoever else appends at the same time.
    const HANDLE h = ::CreateFileW(wide.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return pnl::unexpected(os_error("open", path, "for appending"));
    AppendFile file(reinterpret_cast<std::intptr_t>(h));
    // The reparse point itself was opened, not followed: a link in the log's
    // place is refused rather than appended to.
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) {
        return pnl::unexpected(os_error("query", path));
    }
    if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return pnl::unexpected(LastError::with_code(4395, 4395).error("open", path, "for appending: a reparse point"));
    }
    return file;
}

Result<void> AppendFile::append(std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!::WriteFile(reinterpret_cast<HANDLE>(handle_.get()), bytes.data(), want, &written, nullptr)) {
            return pnl::unexpected(os_error("append to file"));
        }
        bytes.remove_prefix(written);
    }
    return {};
}

}  // namespace pnl::os
