/*
 * Opens a file for appending in the host layer and writes byte strings to its end, retrying short
 * and interrupted writes until every byte is written.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "os/append_file.hpp"
#include "os/host/errno.hpp"
#include "os/host/machine.hpp"
#include "os/os_error.hpp"

namespace pnl::os {

Result<AppendFile> AppendFile::open(std::string_view path) {
    TRY_ASSIGN(const std::string host_path, host::to_host_path(path));
    // O_NOFOLLOW refuses a symbolic link as the last path component; O_CREAT makes a missing file
    // with mode 0666, less the umask.
    const int fd = ::open(host_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return pnl::unexpected(host::path_failure(LastError(), host_path).error("open", path, "for appending"));
    return AppendFile(fd);
}

Result<void> AppendFile::append(std::string_view bytes) {
    // One write call: O_APPEND places it at the end as a whole.
    for (;;) {
        const ssize_t n = ::write(static_cast<int>(handle_.get()), bytes.data(), bytes.size());
        if (n >= 0) {
            if (static_cast<std::size_t>(n) == bytes.size()) return {};
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        const LastError failure;
        // An interrupted write has written nothing, so the same remaining bytes are written again.
        if (failure.native() == EINTR) continue;
        return pnl::unexpected(failure.error("append to file"));
    }
}

}  // namespace pnl::os
