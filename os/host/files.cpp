#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "os/files.hpp"
#include "os/host/machine.hpp"

namespace pnl::os {
namespace {

Error os_error(std::string_view what, int code) { return Error::from_os(what, static_cast<std::uint32_t>(code)); }

int fd_of(const FileHandle& handle) { return static_cast<int>(handle.raw()); }

}  // namespace

bool FileHandle::valid() const { return raw_ >= 0; }

void FileHandle::close() {
    if (valid()) ::close(static_cast<int>(raw_));
    raw_ = kNone;
}

Result<FileHandle> open_pinned(std::string_view path, bool /*directory*/) {
    TRY_ASSIGN(const std::string host_path, host::to_host_path(path));
    // O_NOFOLLOW refuses a link at the last component; links further up are
    // the caller's to catch by pinning each ancestor. O_NONBLOCK keeps a FIFO
    // from holding the open up; it changes nothing for files and folders.
    const int fd = ::open(host_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) return FileHandle(fd);
    const int err = errno;
    if (err != ELOOP) return pnl::unexpected(os_error("open " + std::string(path), err));
    // The last component is a link. Windows opens a reparse point as itself
    // and lets the caller look at it; open the link itself the same way.
    const int link_fd = ::open(host_path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (link_fd < 0) {
        const int link_err = errno;
        return pnl::unexpected(os_error("open " + std::string(path), link_err));
    }
    return FileHandle(link_fd);
}

Result<FileIdentity> file_identity(const FileHandle& handle) {
    struct stat st {};
    if (::fstat(fd_of(handle), &st) != 0) return pnl::unexpected(os_error("query file identity", errno));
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
    if (::fstat(fd_of(handle), &st) != 0) return pnl::unexpected(os_error("read file metadata", errno));
    return HandleMetadata{.directory = S_ISDIR(st.st_mode), .size = static_cast<std::uint64_t>(st.st_size)};
}

Result<std::size_t> read_file(const FileHandle& handle, std::span<char> out) {
    for (;;) {
        const ssize_t n = ::read(fd_of(handle), out.data(), out.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        const int err = errno;
        if (err != EINTR) return pnl::unexpected(os_error("read file", err));
    }
}

}  // namespace pnl::os
