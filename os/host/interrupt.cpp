/*
 * Delivers SIGINT to a callback run in ordinary code. The signal handler writes one byte to a
 * pipe, and a detached thread reads it and calls the most recently set callback. The first call
 * creates the pipe and thread and installs the handler; later calls only replace the callback
 * under the mutex.
 */
#include "os/interrupt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "os/os_error.hpp"

namespace pnl::os {
namespace {

// A signal handler may only write to a pipe; a thread reads it and calls the
// callback from ordinary code.
int g_wake_fd = -1;

void on_sigint(int) {
    // The write can change errno, so it is restored for the code the signal interrupted.
    const int saved = errno;
    const char byte = 1;
    (void)!::write(g_wake_fd, &byte, 1);
    errno = saved;
}

std::mutex g_mutex;
std::function<void()> g_callback;

}  // namespace

Result<void> on_interrupt(std::function<void()> callback) {
    const std::lock_guard lock(g_mutex);
    g_callback = std::move(callback);
    // The pipe and thread exist only once; a repeat call stops after replacing the callback.
    if (g_wake_fd >= 0) return {};
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return pnl::unexpected(os_error("create the interrupt pipe"));
    g_wake_fd = fds[1];
    std::thread([read_fd = fds[0]] {
        char byte = 0;
        for (;;) {
            const ssize_t n = ::read(read_fd, &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            std::function<void()> current;
            {
                const std::lock_guard held(g_mutex);
                // The callback is copied so that it runs without the lock held; it can then call
                // on_interrupt itself without deadlocking.
                current = g_callback;
            }
            if (current) current();
        }
    }).detach();
    struct sigaction action{};
    action.sa_handler = on_sigint;
    ::sigemptyset(&action.sa_mask);
    // SA_RESTART resumes many system calls interrupted by the signal instead of failing them with
    // EINTR.
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, nullptr) != 0) return pnl::unexpected(os_error("install the interrupt handler"));
    return {};
}

}  // namespace pnl::os
