#include "os/directory.hpp"
#include "os/win32/windows.hpp"

namespace pnl::os {
namespace {

struct FindHandle {
    HANDLE h = INVALID_HANDLE_VALUE;
    FindHandle() = default;
    FindHandle(const FindHandle&) = delete;
    FindHandle& operator=(const FindHandle&) = delete;
    ~FindHandle() {
        if (h != INVALID_HANDLE_VALUE) ::FindClose(h);
    }
};

}  // namespace

bool is_existing_directory(std::string_view path) {
    auto wide = win32::widen(path);
    if (!wide) return false;
    const DWORD attributes = ::GetFileAttributesW(wide->c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Result<std::vector<std::string>> list_directory_names(std::string_view path) {
    std::string pattern(path);
    if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') pattern += '\\';
    pattern += '*';
    TRY_ASSIGN(const std::wstring wide, win32::widen(pattern));
    std::vector<std::string> names;
    WIN32_FIND_DATAW data{};
    FindHandle find;
    find.h = ::FindFirstFileW(wide.c_str(), &data);
    if (find.h == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_FILE_NOT_FOUND) return names;  // an empty directory
        return pnl::unexpected(Error::from_os("list directory " + std::string(path), err));
    }
    for (;;) {
        const std::wstring_view name = data.cFileName;
        if (name != L"." && name != L"..") names.push_back(win32::narrow_lossy(name));
        if (!::FindNextFileW(find.h, &data)) {
            const DWORD err = ::GetLastError();
            if (err == ERROR_NO_MORE_FILES) return names;
            return pnl::unexpected(Error::from_os("list directory " + std::string(path), err));
        }
    }
}

Result<void> remove_file_entry(std::string_view path) {
    TRY_ASSIGN(const std::wstring wide, win32::widen(path));
    if (!::DeleteFileW(wide.c_str())) return pnl::unexpected(win32::last_error("delete " + std::string(path)));
    return {};
}

}  // namespace pnl::os
