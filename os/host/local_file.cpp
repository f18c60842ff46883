#include "os/local_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace pnl::os {
namespace {

Error os_error(std::string_view what, std::string_view path, int code) {
    return Error::from_os(std::string(what) + " " + std::string(path), static_cast<std::uint32_t>(code));
}

}  // namespace

Result<std::string> read_local_file(std::string_view native_path, std::size_t max_bytes) {
    const std::string path(native_path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return pnl::unexpected(os_error("open", path, errno));
    std::string out;
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            const int code = errno;
            if (code == EINTR) continue;
            ::close(fd);
            return pnl::unexpected(os_error("read", path, code));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > max_bytes) {
            ::close(fd);
            return pnl::unexpected(os_error("read (file too large)", path, EFBIG));
        }
    }
    ::close(fd);
    return out;
}

}  // namespace pnl::os
