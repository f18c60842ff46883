// realpath(3) at the cost of one walk of the path. The C library's realpath
// reads every component as a possible link, each read walking the path from
// the root again; opening the path (O_PATH: nothing is read, no device is
// opened) lets the kernel resolve it once, and the descriptor's entry in
// /proc names what it found. Every path the host layer checks goes through
// this, so it was a good part of each program's system time.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

namespace pnl::os::host {

// The absolute path with every link resolved, or nullopt with errno set as
// realpath(3) sets it (ENOENT, ENOTDIR, ELOOP, EACCES, ...).
inline std::optional<std::string> real_path(const std::string& path) {
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char link[40];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(link, buf, sizeof buf - 1);
    ::close(fd);
    // Without /proc, or for an object that has no path of its own any more
    // (removed meanwhile), the C library decides.
    const std::string_view found(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf - 1) || found.front() != '/' || found.ends_with(" (deleted)")) {
        if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
        return std::string(buf);
    }
    return std::string(found);
}

}  // namespace pnl::os::host
