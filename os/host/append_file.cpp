#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "os/append_file.hpp"
#include "os/host/machine.hpp"

namespace pnl::os {

void AppendFile::close() {
    if (raw_ != kNone) ::close(static_cast<int>(raw_));
    raw_ = kNone;
}

Result<AppendFile> AppendFile::open(std::string_view path) {
    TRY_ASSIGN(const std::string host_path, host::to_host_path(path));
    const int fd = ::open(host_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return pnl::unexpected(Error::from_os("open " + std::string(path) + " for appending", errno));
    return AppendFile(fd);
}

Result<void> AppendFile::append(std::string_view bytes) {
    // One write call: O_APPEND places it at the end as a whole.
    for (;;) {
        const ssize_t n = ::write(static_cast<int>(raw_), bytes.data(), bytes.size());
        if (n >= 0) {
            if (static_cast<std::size_t>(n) == bytes.size()) return {};
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        return pnl::unexpected(Error::from_os("append to file", errno));
    }
}

}  // namespace pnl::os
