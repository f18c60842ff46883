/*
 * Reads a whole file by native host path, with no path mapping, in 64 KiB chunks and up to a byte
 * limit. The descriptor is closed on every return, and a file that grows past the limit fails with
 * EFBIG.
 */
#include "os/local_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "os/os_error.hpp"

namespace pnl::os {

Result<std::string> read_local_file(std::string_view native_path, std::size_t max_bytes) {
    const std::string path(native_path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return pnl::unexpected(os_error("open", path));
    std::string out;
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            const LastError failure;
            if (failure.native() == EINTR) continue;
            ::close(fd);
            return pnl::unexpected(failure.error("read", path));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // The check follows the append, so a file of exactly max_bytes is read in full; one more
        // byte fails.
        if (out.size() > max_bytes) {
            ::close(fd);
            return pnl::unexpected(LastError(EFBIG).error("read (file too large)", path));
        }
    }
    ::close(fd);
    return out;
}

}  // namespace pnl::os
