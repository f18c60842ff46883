#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "os/files.hpp"
#include "os/host/errno.hpp"
#include "os/host/machine.hpp"
#include "os/os_error.hpp"

namespace pnl::os {
namespace {

int fd_of(const FileHandle& handle) { return static_cast<int>(handle.raw()); }

}  // namespace

Result<FileHandle> open_pinned(std::string_view path, bool /*directory*/) {
    TRY_ASSIGN(const std::string host_path, host::to_host_path(path));
    // O_NOFOLLOW refuses a link at the last component; links further up are
    // the caller's to catch by pinning each ancestor. O_NONBLOCK keeps a FIFO
    // from holding the open up; it changes nothing for files and folders.
    const int fd = ::open(host_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) return FileHandle(fd);
    const LastError failure = host::path_failure(LastError(), host_path);
    if (failure.native() != ELOOP) return pnl::unexpected(failure.error("open", path));
    // The last component is a link. Windows opens a reparse point as itself
    // and lets the caller look at it; open the link itself the same way.
    const int link_fd = ::open(host_path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (link_fd < 0) return pnl::unexpected(os_error("open", path));
    return FileHandle(link_fd);
}

Result<FileIdentity> file_identity(const FileHandle& handle) {
    struct stat st {};
    if (::fstat(fd_of(handle), &st) != 0) return pnl::unexpected(os_error("query file identity"));
    FileIdentity id;
    // On Windows a symbolic link, a FIFO or a socket on disk is a reparse
    // point; so is anything here that is neither a regular file nor a folder.
    id.reparse_point = !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
    id.link_count = static_cast<std::uint32_t>(st.st_nlink);
    id.volume = static_cast<std::uint64_t>(st.st_dev);
    id.file_index = static_cast<std::uint64_t>(st.st_ino);
    return id;
}

Result<HandleMetadata> handle_metadata(const FileHandle& handle) {
    struct stat st {};
    if (::fstat(fd_of(handle), &st) != 0) return pnl::unexpected(os_error("read file metadata"));
    return HandleMetadata{.directory = S_ISDIR(st.st_mode), .size = static_cast<std::uint64_t>(st.st_size)};
}

Result<std::size_t> read_file(const FileHandle& handle, std::span<char> out) {
    for (;;) {
        const ssize_t n = ::read(fd_of(handle), out.data(), out.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        const LastError failure;
        if (failure.native() != EINTR) return pnl::unexpected(failure.error("read file"));
    }
}

}  // namespace pnl::os
