/*
 * Answers path questions for Windows-style paths by mapping them to host paths and calling POSIX.
 * Missing objects show up either as an empty optional or as an error with kErrorFileNotFound built
 * by not_found. canonical_path and current_directory map host results back to Windows paths and
 * fail when a result lies on no mapped drive. user_profile_folder reads the first line of the
 * machine folder's "profile" file. read_small_file reads a whole file but fails once it grows past
 * a byte limit.
 */
#include "os/filesystem.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/host/real_path.hpp"
#include "os/host/errno.hpp"
#include "os/host/handles.hpp"
#include "os/host/machine.hpp"
#include "os/host/records.hpp"
#include "os/local_file.hpp"
#include "os/os_error.hpp"

namespace pnl::os {
namespace {

// A fact the host machine lacks, reported as Windows reports a missing object.
Error not_found(std::string_view what, std::string_view path = {}) {
    std::string message(what);
    // With an empty path the message is just the description, with no trailing space.
    if (!path.empty()) message += " " + std::string(path);
    return Error::from_os(message, kErrorFileNotFound);
}

}  // namespace

Result<std::optional<FileMetadata>> symlink_metadata(std::string_view path) {
    auto host_path = host::to_host_path(path);
    // A path outside every mapped drive names nothing on this machine.
    if (!host_path) return std::optional<FileMetadata>();
    struct stat st {};
    if (::lstat(host_path->c_str(), &st) != 0) {
        const LastError failure;
        // A missing last component, or a non-folder on the way, counts as absent.
        if (failure.native() == ENOENT || failure.native() == ENOTDIR) return std::optional<FileMetadata>();
        return pnl::unexpected(failure.error("read metadata of", path));
    }
    FileMetadata meta;
    if (S_ISLNK(st.st_mode)) meta.kind = FileKind::symlink;
    else if (S_ISDIR(st.st_mode)) meta.kind = FileKind::directory;
    else if (S_ISREG(st.st_mode)) meta.kind = FileKind::file;
    // Only this lstat-based call can report a symlink; metadata follows links, so it reports the
    // target's kind.
    return std::optional<FileMetadata>(meta);
}

Result<std::optional<FileMetadata>> metadata(std::string_view path) {
    auto host_path = host::to_host_path(path);
    if (!host_path) return std::optional<FileMetadata>();
    struct stat st {};
    if (::stat(host_path->c_str(), &st) != 0) {
        const int code = errno;
        // ENOENT also covers a dangling link; ELOOP stays an error.
        if (code == ENOENT || code == ENOTDIR) return std::optional<FileMetadata>();
        return pnl::unexpected(LastError(code).error("read metadata of", path));
    }
    FileMetadata meta;
    if (S_ISDIR(st.st_mode)) meta.kind = FileKind::directory;
    else if (S_ISREG(st.st_mode)) meta.kind = FileKind::file;
    return std::optional<FileMetadata>(meta);
}

Result<std::string> canonical_path(std::string_view path) {
    TRY_ASSIGN(const std::string host_path, host::to_host_path(path));
    const auto resolved = host::real_path(host_path);
    // path_failure separates a missing file from a missing folder on the way, as Windows would.
    if (!resolved) return pnl::unexpected(host::path_failure(LastError(), host_path).error("canonicalize", path));
    if (auto win = host::to_windows_path(*resolved)) return *win;
    // A link that leads off every mapped drive has no name on this machine.
    return pnl::unexpected(not_found("canonicalize (target on no mapped drive)", path));
}

Result<std::string> user_profile_folder() {
    // The machine folder's file "profile" holds the profile folder as Windows
    // path text, as the system would report it for the current user.
    const auto dir = host::machine_dir();
    if (!dir) return pnl::unexpected(not_found("read the user profile folder: no machine"));
    // Any read failure, including a file over kMaxRecordBytes, is reported as not found, the same
    // as an empty file.
    const auto text = read_local_file(*dir + "/profile", host::kMaxRecordBytes);
    if (!text || text->empty()) return pnl::unexpected(not_found("read the user profile folder"));
    // Only the first line is used; text with no newline is taken whole.
    std::string line = text->substr(0, text->find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // A first line made only of spaces or carriage returns is trimmed to nothing and rejected
    // here.
    if (line.empty()) return pnl::unexpected(not_found("read the user profile folder: empty"));
    return line;
}

Result<std::string> current_directory() {
    // A current directory longer than PATH_MAX makes getcwd fail, and that is reported as an
    // error.
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return pnl::unexpected(os_error("read the current directory"));
    if (auto win = host::to_windows_path(buf)) return *win;
    return pnl::unexpected(not_found("read the current directory: not on a mapped drive"));
}

Result<std::string> read_small_file(std::string_view path, std::size_t max_bytes) {
    TRY_ASSIGN(const std::string host_path, host::to_host_path(path));
    const host::UniqueFd fd(::open(host_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return pnl::unexpected(host::path_failure(LastError(), host_path).error("open", path));
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            const LastError failure;
            if (failure.native() == EINTR) continue;
            return pnl::unexpected(failure.error("read", path));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // The size is checked after each append, so a file of exactly max_bytes is returned. With
        // max_bytes 10, a 10-byte file succeeds and an 11-byte file fails.
        if (out.size() > max_bytes) {
            return pnl::unexpected(Error::from_os("read (file too large) " + std::string(path), kErrorFileTooLarge));
        }
    }
    return out;
}

}  // namespace pnl::os
