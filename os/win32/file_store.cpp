/*
 * Creates directory chains and writes whole files, either in place or through a temporary file
 * that is then renamed over the target. Both writers open with FILE_FLAG_OPEN_REPARSE_POINT and
 * then ask reparse_point_refusal whether the opened object is itself a reparse point. If it is,
 * they fail with kReparsePointEncountered.
 */
#include "os/file_store.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "os/random.hpp"


#include "os/win32/windows.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <vector>

namespace pnl::os {
namespace {

// ERROR_REPARSE_POINT_ENCOUNTERED.
constexpr DWORD kReparsePointEncountered = 4395;

// Files are opened with FILE_FLAG_OPEN_REPARSE_POINT, so a link or junction
// in the file's place is opened as itself rather than followed; it is then
// refused here instead of being written to.
DWORD reparse_point_refusal(HANDLE file) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    // A failed query returns its own code, which the caller reports as the write's failure;
    // ERROR_SUCCESS means no reparse point.
    if (!::GetFileInformationByHandleEx(file, FileAttributeTagInfo, &info, sizeof info)) return ::GetLastError();
    return (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? kReparsePointEncountered : ERROR_SUCCESS;
}

}  // namespace

Result<void> create_directories(std::string_view path) {
    // Each prefix that ends at a separator after the root, then the whole path.
    std::size_t start = 0;
    // "C:\a\b" starts at 3, past "C:\", so the drive root itself is never created.
    if (path.size() >= 3 && path[1] == ':') start = 3;
    else if (path.starts_with(R"(\\)")) {
        // \\server\share\ (or \\?\C:\): the part up to the fourth separator is the root.
        std::size_t seps = 0;
        // For "\\srv\sh\x" the loop stops at 9, one past the fourth separator, so the whole path
        // is the first and only prefix tried.
        for (start = 0; start < path.size() && seps < 4; ++start) {
            if (path[start] == '\\' || path[start] == '/') ++seps;
        }
    }
    for (std::size_t pos = start; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '\\' && path[pos] != '/') continue;
        // This skips a separator at the start, as in "\a", and a path that is only a root: for
        // "C:\", start equals the size and nothing is created.
        if (pos == start) continue;
        TRY_ASSIGN(const std::wstring wide, win32::widen(path.substr(0, pos)));
        // For "a\b" this creates "a" and then "a\b", and the first failure that is not tolerated
        // stops the walk.
        if (::CreateDirectoryW(wide.c_str(), nullptr)) continue;
        const DWORD code = ::GetLastError();
        if (code == ERROR_ALREADY_EXISTS) {
            const DWORD attributes = ::GetFileAttributesW(wide.c_str());
            // An existing directory counts as success; an existing file under the name fails with
            // ERROR_ALREADY_EXISTS.
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
        }
        return pnl::unexpected(Error::from_os("create directory " + std::string(path), code));
    }
    return {};
}

Result<void> write_file_replacing(std::string_view path, std::string_view bytes) {
    TRY_ASSIGN(const std::wstring wide, win32::widen(path));
    win32::UniqueHandle file(::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) {
        const DWORD code = ::GetLastError();
        return pnl::unexpected(Error::from_os("write " + std::string(path), code));
    }
    if (const DWORD refused = reparse_point_refusal(file.get()); refused != ERROR_SUCCESS) {
        return pnl::unexpected(Error::from_os("write " + std::string(path), refused));
    }
    while (!bytes.empty()) {
        DWORD written = 0;
        // Each write is at most 1 GiB (1 << 30 bytes) to fit the 32-bit count; short writes
        // continue from where they stopped.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!::WriteFile(file.get(), bytes.data(), chunk, &written, nullptr)) {
            const DWORD code = ::GetLastError();
            return pnl::unexpected(Error::from_os("write " + std::string(path), code));
        }
        bytes.remove_prefix(written);
    }
    return {};
}

Result<void> write_file_atomically(std::string_view path, std::string_view bytes) {
    // A name of its own for every write, created new: two writers of one
    // file never share a temporary file, and nothing planted under the name
    // is opened.
    std::array<std::uint8_t, 8> random{};
    TRY(fill_random(random));
    std::string temp_path = std::string(path) + ".tmp-";
    for (const std::uint8_t byte : random) {
        constexpr std::string_view kHex = "0123456789abcdef";
        // High nibble first: byte 0x3a adds "3a", so eight bytes give sixteen digits after
        // ".tmp-".
        temp_path += kHex[byte >> 4];
        temp_path += kHex[byte & 0xF];
    }
    TRY_ASSIGN(const std::wstring wide, win32::widen(path));
    TRY_ASSIGN(const std::wstring wide_temp, win32::widen(temp_path));
    // Deletes the temporary file and reports the failure against the target path.
    const auto failed = [&](std::string_view what, DWORD code) {
        ::DeleteFileW(wide_temp.c_str());
        return pnl::unexpected(Error::from_os(std::string(what) + " " + std::string(path), code));
    };
    {
        win32::UniqueHandle file(::CreateFileW(wide_temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!file) {
            // Not ours to delete: the name was taken.
            const DWORD code = ::GetLastError();
            return pnl::unexpected(Error::from_os("write " + std::string(path), code));
        }
        if (const DWORD refused = reparse_point_refusal(file.get()); refused != ERROR_SUCCESS) {
            // The handle was opened without sharing, so it is closed before failed tries to delete
            // the file.
            file.reset();
            return failed("write", refused);
        }
        while (!bytes.empty()) {
            DWORD written = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
            if (!::WriteFile(file.get(), bytes.data(), chunk, &written, nullptr)) {
                const DWORD code = ::GetLastError();
                file.reset();
                return failed("write", code);
            }
            bytes.remove_prefix(written);
        }
        // Flushing before the rename puts the contents on the device before the target name refers
        // to them.
        if (!::FlushFileBuffers(file.get())) {
            const DWORD code = ::GetLastError();
            file.reset();
            return failed("flush", code);
        }
    }
    // The block above has already closed the handle, so the file is not held open while it is
    // moved; WRITE_THROUGH makes the call return only after the move is flushed.
    if (!::MoveFileExW(wide_temp.c_str(), wide.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return failed("replace", ::GetLastError());
    }
    return {};
}

}  // namespace pnl::os
