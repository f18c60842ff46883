/*
 * Provides file metadata, unique temporary files, no-replace renames and plain read and write
 * streams over Win32 file handles. Handles are stored as intptr values in
 * Unique<FileDescriptorTraits>; handle_of and raw_of convert between the two forms. Once an open
 * succeeds, the handle is released into InputFile or OutputFile. Paths are widened from UTF-8.
 * Failures become an Error with the system code and, where known, the path.
 */
#include "os/file_copy.hpp"

#include <random>

#include "os/directory.hpp"
#include "os/win32/windows.hpp"

namespace pnl::os {
namespace {

using Handle = Unique<FileDescriptorTraits>;

// Builds the message "<what> <path>", for example "open C:\x.txt", with the system code attached.
Error os_error(std::string_view what, std::string_view path, DWORD code) {
    return Error::from_os(std::string(what) + " " + std::string(path), static_cast<std::uint32_t>(code));
}

// Each of these codes means nothing is reachable at the path; file_stat turns them into an empty
// result instead of an error.
bool is_not_found(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME ||
           code == ERROR_BAD_NETPATH || code == ERROR_BAD_NET_NAME;
}

HANDLE handle_of(const Handle& h) { return reinterpret_cast<HANDLE>(h.get()); }
std::intptr_t raw_of(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

// FILETIME counts 100 ns ticks from 1601-01-01 UTC.
constexpr std::int64_t kTicksFrom1601To1970 = 116'444'736'000'000'000;

// Joins the two 32-bit halves into one tick count. A time equal to kTicksFrom1601To1970 gives 0,
// and earlier times give negative values. Each tick is 100 ns.
std::int64_t unix_nanoseconds(const FILETIME& t) {
    const std::int64_t ticks = static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    return (ticks - kTicksFrom1601To1970) * 100;
}

std::wstring random_hex(std::size_t digits) {
    static constexpr wchar_t kDigits[] = L"0123456789abcdef";
    std::random_device random;
    std::wstring out;
    while (out.size() < digits) {
        // Each 32-bit draw gives up to eight digits, lowest nibble first, so 16 digits take two
        // draws.
        std::uint32_t value = random();
        for (int i = 0; i < 8 && out.size() < digits; ++i, value >>= 4) out += kDigits[value & 0xf];
    }
    return out;
}

constexpr int kUniqueNameAttempts = 16;

}  // namespace

// Both -1, the integer value of INVALID_HANDLE_VALUE, and 0 count as no handle.
bool FileDescriptorTraits::valid(Raw raw) noexcept { return raw != -1 && raw != 0; }
void FileDescriptorTraits::close(Raw raw) noexcept { ::CloseHandle(reinterpret_cast<HANDLE>(raw)); }

Result<std::optional<FileStat>> file_stat(std::string_view path, FollowLinks follow) {
    TRY_ASSIGN(const std::wstring wide, win32::widen(path));
    // Backup semantics open folders too; without FILE_FLAG_OPEN_REPARSE_POINT
    // the system follows a link to what it names.
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
    if (follow == FollowLinks::no) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    // Only attribute access is asked for, and full sharing keeps this open from conflicting with
    // other opens of the same file.
    Handle h(raw_of(::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, flags,
                                  nullptr)));
    if (!h) {
        const DWORD code = ::GetLastError();
        // A missing path gives an empty optional instead of an error, so callers can use the
        // result to test for existence.
        if (is_not_found(code)) return std::optional<FileStat>();
        return pnl::unexpected(os_error("read metadata of", path, code));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle_of(h), &info)) {
        const DWORD code = ::GetLastError();
        return pnl::unexpected(os_error("read metadata of", path, code));
    }
    FileStat out;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && follow == FollowLinks::no) {
        // Any reparse point opened as itself counts as a link: whoever asks
        // without following wants to refuse what is not plainly a file.
        out.kind = FileKind::symlink;
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        out.kind = FileKind::directory;
    } else {
        out.kind = FileKind::file;
    }
    // For example, high 1 and low 0 give 4294967296 bytes.
    out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    out.modified_ns = unix_nanoseconds(info.ftLastWriteTime);
    return std::optional<FileStat>(out);
}

Result<std::string> create_unique_file(std::string_view dir, std::string_view prefix) {
    TRY_ASSIGN(const std::wstring wide_dir, win32::widen(dir));
    TRY_ASSIGN(const std::wstring wide_prefix, win32::widen(prefix));
    // Starting at ERROR_FILE_EXISTS lets the first attempt run. The loop continues only while the
    // last failure was a name clash, so any other error ends it at once. After 16 clashes, the
    // last code is reported.
    DWORD code = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < kUniqueNameAttempts && (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS);
         ++attempt) {
        std::wstring wide = wide_dir;
        if (!wide.ends_with(L'\\')) wide += L'\\';
        wide += wide_prefix + random_hex(16) + L".tmp";
        Handle h(raw_of(::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)));
        // The handle closes when h leaves scope, so an empty file stays on disk and its full wide
        // path, narrowed, is returned.
        if (h) return win32::narrow_lossy(wide);
        code = ::GetLastError();
    }
    return pnl::unexpected(os_error("create a unique file in", dir, code));
}

Result<void> rename_no_replace(std::string_view from, std::string_view to) {
    TRY_ASSIGN(const std::wstring wide_from, win32::widen(from));
    TRY_ASSIGN(const std::wstring wide_to, win32::widen(to));
    // No MOVEFILE_REPLACE_EXISTING: an existing destination fails the call.
    if (!::MoveFileExW(wide_from.c_str(), wide_to.c_str(), 0)) {
        const DWORD code = ::GetLastError();
        return pnl::unexpected(os_error("rename " + std::string(from) + " to", to, code));
    }
    return {};
}

Result<InputFile> InputFile::open(std::string_view path) {
    TRY_ASSIGN(const std::wstring wide, win32::widen(path));
    Handle h(raw_of(::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
    if (!h) {
        const DWORD code = ::GetLastError();
        return pnl::unexpected(os_error("open", path, code));
    }
    return InputFile(h.release());
}

Result<std::size_t> InputFile::read(std::span<char> out) {
    // ReadFile takes a 32-bit count, so a larger span is only partly filled. On a synchronous
    // handle, a result of 0 means end of file.
    const DWORD want = out.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(out.size());
    DWORD got = 0;
    if (!::ReadFile(handle_of(handle_), out.data(), want, &got, nullptr)) {
        const DWORD code = ::GetLastError();
        return pnl::unexpected(Error::from_os("read file", code));
    }
    return static_cast<std::size_t>(got);
}

Result<OutputFile> OutputFile::open_truncate(std::string_view path) {
    TRY_ASSIGN(const std::wstring wide, win32::widen(path));
    // CREATE_ALWAYS truncates an existing file or creates a new one; no sharing keeps others from
    // opening it while this handle is held.
    Handle h(raw_of(::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)));
    if (!h) {
        const DWORD code = ::GetLastError();
        return pnl::unexpected(os_error("open", path, code));
    }
    return OutputFile(h.release());
}

Result<void> OutputFile::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD want = bytes.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(bytes.size());
        DWORD wrote = 0;
        if (!::WriteFile(handle_of(handle_), bytes.data(), want, &wrote, nullptr)) {
            const DWORD code = ::GetLastError();
            return pnl::unexpected(Error::from_os("write file", code));
        }
        // WriteFile may write fewer bytes than asked, so the loop drops what was written and
        // writes the rest; a view larger than MAXDWORD takes several calls.
        bytes.remove_prefix(wrote);
    }
    return {};
}

Result<void> OutputFile::flush() {
    // Waits until the file's buffered data has been written to the device.
    if (!::FlushFileBuffers(handle_of(handle_))) {
        const DWORD code = ::GetLastError();
        return pnl::unexpected(Error::from_os("flush file", code));
    }
    return {};
}

}  // namespace pnl::os
