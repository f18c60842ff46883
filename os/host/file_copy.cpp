/*
 * Implements file primitives over POSIX calls. Each takes a Windows-style path, maps it with
 * host::to_host_path, and turns a failure's errno into a LastError error. file_stat treats a
 * missing object as an empty result. create_unique_file and rename_no_replace never take over a
 * name that already exists. InputFile and OutputFile hold a descriptor that FileDescriptorTraits
 * checks and closes; their reads and writes retry when interrupted by a signal.
 */
#include "os/host/errno.hpp"
#include "os/file_copy.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "os/host/machine.hpp"

namespace pnl::os {
namespace {

// Converts to a single nanosecond count, so {tv_sec 2, tv_nsec 500} becomes 2000000500.
std::int64_t nanoseconds(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

// Each 32-bit random value supplies up to 8 hex digits, lowest nibble first, so 16 digits take two
// draws.
std::string random_hex(std::size_t digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::random_device random;
    std::string out;
    while (out.size() < digits) {
        std::uint32_t value = random();
        for (int i = 0; i < 8 && out.size() < digits; ++i, value >>= 4) out += kDigits[value & 0xf];
    }
    return out;
}

// New random names are tried only while the open fails with EEXIST; any other error ends the loop
// at once.
constexpr int kUniqueNameAttempts = 16;

}  // namespace

bool FileDescriptorTraits::valid(Raw raw) noexcept { return raw >= 0; }
void FileDescriptorTraits::close(Raw raw) noexcept { ::close(static_cast<int>(raw)); }

Result<std::optional<FileStat>> file_stat(std::string_view path, FollowLinks follow) {
    auto host_path = host::to_host_path(path);
    // A path on no mapped drive names nothing on this machine.
    if (!host_path) return std::optional<FileStat>();
    struct stat st {};
    const int rc = follow == FollowLinks::yes ? ::stat(host_path->c_str(), &st) : ::lstat(host_path->c_str(), &st);
    if (rc != 0) {
        const int code = errno;
        // A missing object, or a non-folder on the way to it, gives an empty result rather than an
        // error.
        if (code == ENOENT || code == ENOTDIR) return std::optional<FileStat>();
        return pnl::unexpected(LastError(code).error("read metadata of", path));
    }
    FileStat out;
    // Other kinds, such as FIFOs or devices, keep the kind that FileStat starts with.
    if (S_ISLNK(st.st_mode)) out.kind = FileKind::symlink;
    else if (S_ISDIR(st.st_mode)) out.kind = FileKind::directory;
    else if (S_ISREG(st.st_mode)) out.kind = FileKind::file;
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.modified_ns = nanoseconds(st.st_mtim);
    return std::optional<FileStat>(out);
}

Result<std::string> create_unique_file(std::string_view dir, std::string_view prefix) {
    TRY_ASSIGN(const std::string host_dir, host::to_host_path(dir));
    // Starting at EEXIST lets the loop begin. If all 16 names collide, the error that is returned
    // carries EEXIST.
    int code = EEXIST;
    for (int attempt = 0; attempt < kUniqueNameAttempts && code == EEXIST; ++attempt) {
        const std::string name = std::string(prefix) + random_hex(16) + ".tmp";
        const std::string host_path = host_dir + "/" + name;
        // O_EXCL makes the create fail if the name exists, and O_NOFOLLOW refuses a link at that
        // name, so success means this call made the file.
        const int fd = ::open(host_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
        if (fd >= 0) {
            ::close(fd);
            // The result is in the caller's path form. For example, dir "C:\tmp" with prefix "x"
            // gives "C:\tmp\x" followed by 16 hex digits and ".tmp".
            std::string path(dir);
            if (!path.ends_with('\\')) path += '\\';
            return path + name;
        }
        code = errno;
    }
    return pnl::unexpected(LastError(code).error("create a unique file in", dir));
}

Result<void> rename_no_replace(std::string_view from, std::string_view to) {
    TRY_ASSIGN(const std::string host_from, host::to_host_path(from));
    TRY_ASSIGN(const std::string host_to, host::to_host_path(to));
    // With RENAME_NOREPLACE the call fails with EEXIST when the destination already exists,
    // instead of replacing it.
    if (::renameat2(AT_FDCWD, host_from.c_str(), AT_FDCWD, host_to.c_str(), RENAME_NOREPLACE) == 0) return {};
    const int code = errno;
    // EINVAL and ENOSYS mean the no-replace flag cannot be used here; every other error is
    // returned as is.
    if (code != EINVAL && code != ENOSYS) return pnl::unexpected(LastError(code).error("rename " + std::string(from) + " to", to));
    // A file system without the no-replace flag: a hard link is refused just
    // the same when the name is taken.
    if (::link(host_from.c_str(), host_to.c_str()) != 0) {
        const int link_code = errno;
        return pnl::unexpected(LastError(link_code).error("rename " + std::string(from) + " to", to));
    }
    ::unlink(host_from.c_str());
    return {};
}

Result<InputFile> InputFile::open(std::string_view path) {
    TRY_ASSIGN(const std::string host_path, host::to_host_path(path));
    // O_NOCTTY keeps a terminal opened here from becoming the process's controlling terminal.
    const int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int code = errno;
        return pnl::unexpected(LastError(code).error("open", path));
    }
    return InputFile(fd);
}

// Returns the number of bytes read, which can be fewer than requested; 0 means end of file.
Result<std::size_t> InputFile::read(std::span<char> out) {
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(handle_.get()), out.data(), out.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        const int code = errno;
        if (code != EINTR) return pnl::unexpected(LastError(code).error("read file"));
    }
}

Result<OutputFile> OutputFile::open_truncate(std::string_view path) {
    TRY_ASSIGN(const std::string host_path, host::to_host_path(path));
    const int fd = ::open(host_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0755);
    if (fd < 0) {
        const int code = errno;
        return pnl::unexpected(LastError(code).error("open", path));
    }
    return OutputFile(fd);
}

// Loops because write can accept only part of the buffer; the rest is sent from where the last
// write stopped.
Result<void> OutputFile::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(static_cast<int>(handle_.get()), bytes.data(), bytes.size());
        if (n < 0) {
            const int code = errno;
            if (code == EINTR) continue;
            return pnl::unexpected(LastError(code).error("write file"));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Uses fsync, so success means the data has reached the storage device, not only the process's
// buffers.
Result<void> OutputFile::flush() {
    if (::fsync(static_cast<int>(handle_.get())) != 0) {
        const int code = errno;
        return pnl::unexpected(LastError(code).error("flush file"));
    }
    return {};
}

}  // namespace pnl::os
