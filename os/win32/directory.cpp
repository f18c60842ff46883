/*
 * Tests whether a path is a directory, lists a directory's entry names and deletes single files,
 * widening each UTF-8 path first. Listing walks FindFirstFileW then FindNextFileW under a handle
 * owner and narrows each name back to UTF-8.
 */
#include "os/directory.hpp"
#include "os/win32/windows.hpp"

namespace pnl::os {

bool is_existing_directory(std::string_view path) {
    auto wide = win32::widen_path(path);
    // A path that cannot be widened is reported as not a directory rather than as an error.
    if (!wide) return false;
    const DWORD attributes = ::GetFileAttributesW(wide->c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Result<std::vector<std::string>> list_directory_names(std::string_view path) {
    std::string pattern(path);
    // "C:\data" and "C:\data\" both become "C:\data\*"; an empty path becomes "*", which searches
    // the current directory.
    if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') pattern += '\\';
    pattern += '*';
    TRY_ASSIGN(const std::wstring wide, win32::widen_path(pattern));
    std::vector<std::string> names;
    WIN32_FIND_DATAW data{};
    const win32::UniqueFind find(::FindFirstFileW(wide.c_str(), &data));
    if (!find.valid()) {
        const LastError failure;
        if (failure.code() == kErrorFileNotFound) return names;  // an empty directory
        return pnl::unexpected(failure.error("list directory", path));
    }
    for (;;) {
        // FindFirstFileW already filled in the first entry, so each pass handles the current entry
        // before asking for the next.
        const std::wstring_view name = data.cFileName;
        if (name != L"." && name != L"..") names.push_back(win32::narrow_lossy(name));
        if (!::FindNextFileW(find.get(), &data)) {
            const LastError failure;
            if (failure.code() == kErrorNoMoreFiles) return names;
            return pnl::unexpected(failure.error("list directory", path));
        }
    }
}

Result<void> remove_file_entry(std::string_view path) {
    TRY_ASSIGN(const std::wstring wide, win32::widen_path(path));
    if (!::DeleteFileW(wide.c_str())) return pnl::unexpected(os_error("delete", path));
    return {};
}

}  // namespace pnl::os
