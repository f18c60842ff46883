#include <utility>

#include "os/files.hpp"
#include "os/win32/windows.hpp"

namespace pnl::os {
namespace {

// Never FILE_SHARE_DELETE: a pinned object can be neither deleted nor
// renamed. A file is not shared for writing either, so its content stays as
// verified; a directory must stay writable, since the child works in some.
constexpr DWORD kFileShare = FILE_SHARE_READ;
constexpr DWORD kDirectoryShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
// Backup semantics let a directory be opened; OPEN_REPARSE_POINT opens a
// link or junction as itself instead of what it points to.
constexpr DWORD kPinFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
static_assert(kPinFlags == 0x02200000);

HANDLE handle_of(const FileHandle& handle) { return reinterpret_cast<HANDLE>(handle.raw()); }

}  // namespace

Result<FileHandle> open_pinned(std::string_view path, bool directory) {
    TRY_ASSIGN(const std::wstring wide_path, win32::widen_path(path));
    HANDLE h = ::CreateFileW(wide_path.c_str(), GENERIC_READ, directory ? kDirectoryShare : kFileShare, nullptr,
                             OPEN_EXISTING, kPinFlags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return pnl::unexpected(os_error("open", path));
    return FileHandle(reinterpret_cast<std::intptr_t>(h));
}

Result<FileIdentity> file_identity(const FileHandle& handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle_of(handle), &info)) {
        return pnl::unexpected(os_error("query file identity"));
    }
    FileIdentity id;
    id.reparse_point = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    id.link_count = info.nNumberOfLinks;
    id.volume = info.dwVolumeSerialNumber;
    id.file_index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return id;
}

Result<HandleMetadata> handle_metadata(const FileHandle& handle) {
    FILE_STANDARD_INFO info{};
    if (!::GetFileInformationByHandleEx(handle_of(handle), FileStandardInfo, &info, sizeof info)) {
        return pnl::unexpected(os_error("read file metadata"));
    }
    return HandleMetadata{.directory = info.Directory != FALSE, .size = static_cast<std::uint64_t>(info.EndOfFile.QuadPart)};
}

Result<std::size_t> read_file(const FileHandle& handle, std::span<char> out) {
    // ReadFile takes a 32-bit count; a shorter read is a normal result.
    const DWORD want = out.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(out.size());
    DWORD got = 0;
    if (!::ReadFile(handle_of(handle), out.data(), want, &got, nullptr)) {
        return pnl::unexpected(os_error("read file"));
    }
    return static_cast<std::size_t>(got);
}

}  // namespace pnl::os
