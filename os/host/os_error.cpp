#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "os/host/errno.hpp"
#include "os/os_error.hpp"

namespace pnl::os {
namespace host {

std::uint32_t windows_code_from_errno(int err) noexcept {
    switch (err) {
        case 0: return 0;                  // ERROR_SUCCESS
        case ENOENT: return 2;             // ERROR_FILE_NOT_FOUND
        case ENOTDIR: return 3;            // ERROR_PATH_NOT_FOUND: a "folder" on the way is a file
        case EMFILE:
        case ENFILE: return 4;             // ERROR_TOO_MANY_OPEN_FILES
        case EACCES:
        case EPERM:
        case EISDIR: return 5;             // ERROR_ACCESS_DENIED, also what opening a folder as a file gives
        case EBADF: return 6;              // ERROR_INVALID_HANDLE
        case ENOMEM: return 8;             // ERROR_NOT_ENOUGH_MEMORY
        case EXDEV: return 17;             // ERROR_NOT_SAME_DEVICE
        case EROFS: return 19;             // ERROR_WRITE_PROTECT
        case ETXTBSY: return 32;           // ERROR_SHARING_VIOLATION
        case EOPNOTSUPP:
        case ENOSYS: return 50;            // ERROR_NOT_SUPPORTED
        case EINVAL: return 87;            // ERROR_INVALID_PARAMETER
        case ENOSPC: return 112;           // ERROR_DISK_FULL
        case ENOTEMPTY: return 145;        // ERROR_DIR_NOT_EMPTY
        case EBUSY: return 170;            // ERROR_BUSY
        case EEXIST: return 183;           // ERROR_ALREADY_EXISTS
        case ENAMETOOLONG: return 206;     // ERROR_FILENAME_EXCED_RANGE
        case EFBIG: return 223;            // ERROR_FILE_TOO_LARGE
        // Pipes are sockets here: a taken or refused name is a busy pipe, a
        // peer gone is a closing pipe.
        case ECONNREFUSED:
        case EADDRINUSE: return 231;       // ERROR_PIPE_BUSY
        case EPIPE:
        case ECONNRESET: return 232;       // ERROR_NO_DATA
        case ENOTCONN: return 233;         // ERROR_PIPE_NOT_CONNECTED
        case EFAULT: return 998;           // ERROR_NOACCESS
        case EIO: return 1117;             // ERROR_IO_DEVICE
        case ETIMEDOUT: return 1460;       // ERROR_TIMEOUT
        case ELOOP: return 1921;           // ERROR_CANT_RESOLVE_FILENAME
        default: return kErrorGenFailure;
    }
}

LastError path_failure(const LastError& failure, std::string_view host_path) {
    if (failure.native() != ENOENT) return failure;
    const std::size_t slash = host_path.find_last_of('/');
    const std::string folder(slash == 0 ? std::string_view("/") : host_path.substr(0, slash));
    struct stat st {};
    if (slash != std::string_view::npos && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return failure;
    return LastError::with_code(kErrorPathNotFound, failure.native());
}

}  // namespace host

LastError::LastError() noexcept : LastError(errno) {}

LastError::LastError(int saved) noexcept : code_(host::windows_code_from_errno(saved)), native_(saved) {}

Error LastError::with_message(std::string message) const {
    // Nothing on Windows matches: keep what the system said.
    if (code_ == kErrorGenFailure) message += " (errno " + std::to_string(native_) + ")";
    return Error::from_os(message, code_);
}

}  // namespace pnl::os
