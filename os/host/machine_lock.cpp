/*
 * Takes a machine-wide named lock as an exclusive flock on a file in the host records' "locks"
 * folder, and polls until a deadline. The open descriptor holds the lock, so closing it releases
 * the lock. Failures are reported under the Windows mutex calls the lock stands in for.
 */
#include "os/machine_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "os/host/errno.hpp"
#include "os/host/records.hpp"

namespace pnl::os {
namespace {

// Pause between non-blocking attempts, so a wait can overrun its limit by up to this much.
constexpr auto kRetryInterval = std::chrono::milliseconds(20);

}  // namespace

bool MachineLockTraits::valid(Raw raw) noexcept { return raw >= 0; }

void MachineLockTraits::close(Raw raw) noexcept { ::close(static_cast<int>(raw)); }

Result<MachineLock> MachineLock::acquire(std::string_view name, std::chrono::milliseconds wait) {
    TRY_ASSIGN(const std::string dir, host::records_dir("locks"));
    const std::string path = dir + "/" + host::percent_encode(name);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int code = errno;
        return pnl::unexpected(
            Error::from_os("CreateMutexW Global\\" + std::string(name), host::windows_code_from_errno(code)));
    }
    // Wrapped before locking so that every failure return below closes the descriptor.
    MachineLock lock(fd);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
        const int code = errno;
        // An interrupted attempt retries at once, without checking the deadline.
        if (code == EINTR) continue;
        if (code != EWOULDBLOCK) {
            return pnl::unexpected(Error::from_os("WaitForSingleObject Global\\" + std::string(name),
                                                  host::windows_code_from_errno(code)));
        }
        // Checked only after a failed attempt, so a zero wait still tries the lock once.
        if (std::chrono::steady_clock::now() >= deadline) {
            return pnl::unexpected(
                Error::from_os("WaitForSingleObject Global\\" + std::string(name), kErrorWaitTimeout));
        }
        std::this_thread::sleep_for(kRetryInterval);
    }
}

}  // namespace pnl::os
