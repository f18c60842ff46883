// The owner of another process in the host layer: its process id. The
// process is reaped by the wait that sees it end, and the code is kept, so
// that later waits (and a terminate after the end) still know it.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "os/os_error.hpp"
#include "os/process.hpp"

namespace pnl::os {
namespace {

// How often a time-limited wait looks at the process again.
constexpr std::chrono::milliseconds kExitPollInterval{2};

}  // namespace

Process::Process(Process&& other) noexcept
    : raw_(std::exchange(other.raw_, -1)), id_(std::exchange(other.id_, 0)), exit_code_(std::exchange(other.exit_code_, std::nullopt)) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        raw_ = std::exchange(other.raw_, -1);
        id_ = std::exchange(other.id_, 0);
        exit_code_ = std::exchange(other.exit_code_, std::nullopt);
    }
    return *this;
}

Process::~Process() = default;

bool Process::valid() const { return raw_ > 0; }

Process Process::adopt(std::intptr_t raw, std::uint32_t id) {
    Process p;
    p.raw_ = raw;
    p.id_ = id;
    return p;
}

Result<void> Process::terminate(std::uint32_t) {
    if (!valid() || exit_code_) return {};
    if (::kill(static_cast<pid_t>(raw_), SIGKILL) != 0) {
        const LastError failure;
        // Ended already (and perhaps reaped by a wait of another owner).
        if (failure.native() == ESRCH) return {};
        return pnl::unexpected(failure.error("terminate process"));
    }
    return {};
}

Result<std::optional<std::uint32_t>> Process::wait_for(std::chrono::milliseconds limit) {
    if (exit_code_) return exit_code_;
    if (!valid()) return pnl::unexpected(Error::from_os("wait for process: no process", kErrorInvalidHandle));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t got = ::waitpid(static_cast<pid_t>(raw_), &status, WNOHANG);
        if (got < 0) {
            const LastError failure;
            if (failure.native() == EINTR) continue;
            return pnl::unexpected(failure.error("wait for process"));
        }
        if (got != 0) {
            // A program ended by a signal exits with 128 and the signal's
            // number, as a shell reports it.
            exit_code_ = WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status))
                                           : static_cast<std::uint32_t>(128 + WTERMSIG(status));
            return exit_code_;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::optional<std::uint32_t>();
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kExitPollInterval));
    }
}

}  // namespace pnl::os
