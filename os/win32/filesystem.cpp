/*
 * Reads path metadata with or without following links, resolves canonical paths, and reads the
 * profile folder, the current directory and small files. Each path is widened and opened with
 * CreateFileW, using backup semantics where folders must open, then queried through the handle. A
 * UniqueHandle closes that handle on every return. Where the result is optional, a missing path
 * gives an empty value; other failures give an Error with the code and path.
 */
#include "os/filesystem.hpp"

#include <userenv.h>

#include "os/win32/windows.hpp"

namespace pnl::os {
namespace {

using win32::UniqueHandle;

// These codes mean nothing is reachable at the path; both metadata readers turn them into an empty
// result.
bool is_not_found(std::uint32_t code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME ||
           code == ERROR_BAD_NETPATH || code == ERROR_BAD_NET_NAME;
}

}  // namespace

Result<std::optional<FileMetadata>> symlink_metadata(std::string_view path) {
    TRY_ASSIGN(const std::wstring wide, win32::widen_path(path));
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction itself; backup
    // semantics lets the call open folders.
    UniqueHandle h(::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) {
        const LastError failure;
        if (is_not_found(failure.code())) return std::optional<FileMetadata>();
        return pnl::unexpected(failure.error("read metadata of", path));
    }
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &info, sizeof info)) {
        return pnl::unexpected(os_error("read metadata of", path));
    }
    FileMetadata meta;
    const bool reparse = (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // Only symbolic links and junctions (mount points) count as links; any other reparse point is
    // classed by its directory attribute, like a plain entry.
    if (reparse && (info.ReparseTag == IO_REPARSE_TAG_SYMLINK || info.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT)) {
        meta.kind = FileKind::symlink;
    } else if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        meta.kind = FileKind::directory;
    } else {
        meta.kind = FileKind::file;
    }
    return std::optional<FileMetadata>(meta);
}

Result<std::optional<FileMetadata>> metadata(std::string_view path) {
    TRY_ASSIGN(const std::wstring wide, win32::widen_path(path));
    // Without FILE_FLAG_OPEN_REPARSE_POINT the system follows symbolic links
    // and junctions to their target; a target that is missing reports as
    // not found, like a missing path.
    UniqueHandle h(::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) {
        const LastError failure;
        if (is_not_found(failure.code())) return std::optional<FileMetadata>();
        return pnl::unexpected(failure.error("read metadata of", path));
    }
    FILE_BASIC_INFO info{};
    if (!::GetFileInformationByHandleEx(h.get(), FileBasicInfo, &info, sizeof info)) {
        return pnl::unexpected(os_error("read metadata of", path));
    }
    FileMetadata meta;
    // The open has already resolved any link, so the result can only be a directory or a file.
    meta.kind = (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::directory : FileKind::file;
    return std::optional<FileMetadata>(meta);
}

Result<std::string> canonical_path(std::string_view path) {
    TRY_ASSIGN(const std::wstring wide, win32::widen_path(path));
    // Access 0 asks for no rights, because the handle is used only to query its final name.
    UniqueHandle h(::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return pnl::unexpected(os_error("canonicalize", path));
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return pnl::unexpected(os_error("canonicalize", path));
        // A buffer that is too small gives the size needed counting the terminator, for example
        // 300 for a 299-character path, so the buffer grows and the call repeats; otherwise n is
        // the length without the terminator.
        if (n < buf.size()) {
            buf.resize(n);
            return win32::narrow_lossy(buf);
        }
        buf.resize(n);
    }
}

Result<std::string> user_profile_folder() {
    // The profile folder of the token the process runs with; the same folder
    // the known-folder lookup reports, without bringing in COM for its buffer.
    UniqueHandle token;
    // receive() gives the call the owner's storage, so the token is closed on every later return
    // path.
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.receive())) {
        return pnl::unexpected(os_error("read the user profile folder"));
    }
    DWORD size = 0;
    ::GetUserProfileDirectoryW(token.get(), nullptr, &size);
    if (size == 0) return pnl::unexpected(os_error("read the user profile folder"));
    std::wstring buf(size, L'\0');
    if (!::GetUserProfileDirectoryW(token.get(), buf.data(), &size)) {
        return pnl::unexpected(os_error("read the user profile folder"));
    }
    // Cuts at the first NUL, dropping the terminator that size counted.
    buf.resize(wcsnlen(buf.c_str(), buf.size()));
    return win32::narrow_lossy(buf);
}

Result<std::string> current_directory() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
        if (n == 0) return pnl::unexpected(os_error("read the current directory"));
        // The same protocol as canonical_path: a return at least the buffer size is the size
        // needed, terminator included.
        if (n < buf.size()) {
            buf.resize(n);
            return win32::narrow_lossy(buf);
        }
        buf.resize(n);
    }
}

Result<std::string> read_small_file(std::string_view path, std::size_t max_bytes) {
    TRY_ASSIGN(const std::wstring wide, win32::widen_path(path));
    UniqueHandle h(::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return pnl::unexpected(os_error("open", path));
    std::string out;
    char buf[4096];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
            return pnl::unexpected(os_error("read", path));
        }
        // A successful read of 0 bytes marks end of file.
        if (n == 0) break;
        out.append(buf, n);
        // The limit is checked after each chunk, so a file of exactly max_bytes is accepted; with
        // max_bytes 4096, a 4097-byte file fails on the second read, which adds 1 byte.
        if (out.size() > max_bytes) {
            return pnl::unexpected(Error::from_os("read (file too large) " + std::string(path), kErrorFileTooLarge));
        }
    }
    return out;
}

}  // namespace pnl::os
