/*
 * Reads standard input and writes standard output or standard error through the raw POSIX
 * descriptors. Both retry a call that a signal interrupted (EINTR), and both treat a closed
 * descriptor (EBADF) as a stream the process simply lacks rather than as a failure.
 */
#include <unistd.h>

#include <cerrno>

#include "os/os_error.hpp"
#include "os/stdio.hpp"

namespace pnl::os {

Result<std::size_t> read_stdin_raw(std::span<char> out) {
    for (;;) {
        // A single read may return fewer bytes than asked for, and a return of 0 means end of
        // input.
        const ssize_t n = ::read(STDIN_FILENO, out.data(), out.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        const LastError failure;
        if (failure.native() == EINTR) continue;
        if (failure.native() == EBADF) return 0;  // started without standard input
        return pnl::unexpected(failure.error("read standard input"));
    }
}

Result<void> write_all_raw(StdStream stream, std::string_view bytes) {
    const int fd = stream == StdStream::out ? STDOUT_FILENO : STDERR_FILENO;
    while (!bytes.empty()) {
        // A write may take only part of the bytes, so the loop advances past what was written and
        // tries again until nothing is left.
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            const LastError failure;
            if (failure.native() == EINTR) continue;
            if (failure.native() == EBADF) return {};  // started without this stream
            return pnl::unexpected(
                failure.error(stream == StdStream::out ? "write standard output" : "write standard error"));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace pnl::os
