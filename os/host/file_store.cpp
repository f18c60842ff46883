#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <array>
#include <cstdio>
#include <cstdint>

#include "os/host/errno.hpp"
#include "os/file_store.hpp"
#include "os/host/handles.hpp"
#include "os/host/machine.hpp"
#include "os/random.hpp"
#include "os/unique.hpp"

namespace pnl::os {

Result<void> create_directories(std::string_view path) {
    TRY_ASSIGN(const std::string host_path, host::to_host_path(path));
    // Each prefix that ends at a separator, then the whole path.
    for (std::size_t pos = 1; pos <= host_path.size(); ++pos) {
        if (pos != host_path.size() && host_path[pos] != '/') continue;
        const std::string prefix = host_path.substr(0, pos);
        if (::mkdir(prefix.c_str(), 0777) == 0) continue;
        const int code = errno;
        struct stat st {};
        if (code == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return pnl::unexpected(LastError(code).error("create directory " + std::string(path)));
    }
    return {};
}

Result<void> write_file_replacing(std::string_view path, std::string_view bytes) {
    TRY_ASSIGN(const std::string host_path, host::to_host_path(path));
    // O_NOFOLLOW: a link in the file's place is refused, never written through.
    host::UniqueFd fd(::open(host_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
        const int code = errno;
        return pnl::unexpected(LastError(code).error("write " + std::string(path)));
    }
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            const int code = errno;
            if (code == EINTR) continue;
            return pnl::unexpected(LastError(code).error("write " + std::string(path)));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> write_file_atomically(std::string_view path, std::string_view bytes) {
    TRY_ASSIGN(const std::string host_path, host::to_host_path(path));
    // A name of its own for every write: two writers of the same file (two
    // provisioning runs, two launches saving cap_sid) never share a
    // temporary file and mix their bytes. O_EXCL refuses anything already
    // there, a link planted under the name included.
    std::array<std::uint8_t, 8> random{};
    TRY(fill_random(random));
    std::string temp_path = host_path + ".tmp-";
    for (const std::uint8_t byte : random) {
        constexpr std::string_view kHex = "0123456789abcdef";
        temp_path += kHex[byte >> 4];
        temp_path += kHex[byte & 0xF];
    }
    const auto failed = [&](std::string_view what) {
        const int code = errno;
        ::unlink(temp_path.c_str());
        return pnl::unexpected(LastError(code).error(std::string(what) + " " + std::string(path)));
    };
    {
        host::UniqueFd fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            // Not ours to remove: the name was taken.
            const int code = errno;
            return pnl::unexpected(Error::from_os("write " + std::string(path), host::windows_code_from_errno(code)));
        }
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return failed("write");
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        if (::fsync(fd.get()) != 0) return failed("flush");
    }
    if (::rename(temp_path.c_str(), host_path.c_str()) != 0) return failed("replace");
    return {};
}

}  // namespace pnl::os
