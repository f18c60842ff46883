#include "os/file_store.hpp"

#include <algorithm>


#include "os/win32/windows.hpp"
#include "os/win32/windows.hpp"

namespace pnl::os {

Result<void> create_directories(std::string_view path) {
    // Each prefix that ends at a separator after the root, then the whole path.
    std::size_t start = 0;
    if (path.size() >= 3 && path[1] == ':') start = 3;
    else if (path.starts_with(R"(\\)")) {
        // \\server\share\ (or \\?\C:\): the part up to the fourth separator is the root.
        std::size_t seps = 0;
        for (start = 0; start < path.size() && seps < 4; ++start) {
            if (path[start] == '\\' || path[start] == '/') ++seps;
        }
    }
    for (std::size_t pos = start; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '\\' && path[pos] != '/') continue;
        if (pos == start) continue;
        TRY_ASSIGN(const std::wstring wide, win32::widen(path.substr(0, pos)));
        if (::CreateDirectoryW(wide.c_str(), nullptr)) continue;
        const DWORD code = ::GetLastError();
        if (code == ERROR_ALREADY_EXISTS) {
            const DWORD attributes = ::GetFileAttributesW(wide.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
        }
        return pnl::unexpected(Error::from_os("create directory " + std::string(path), code));
    }
    return {};
}

Result<void> write_file_replacing(std::string_view path, std::string_view bytes) {
    TRY_ASSIGN(const std::wstring wide, win32::widen(path));
    win32::UniqueHandle file(::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        const DWORD code = ::GetLastError();
        return pnl::unexpected(Error::from_os("write " + std::string(path), code));
    }
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!::WriteFile(file.get(), bytes.data(), chunk, &written, nullptr)) {
            const DWORD code = ::GetLastError();
            return pnl::unexpected(Error::from_os("write " + std::string(path), code));
        }
        bytes.remove_prefix(written);
    }
    return {};
}

}  // namespace pnl::os
