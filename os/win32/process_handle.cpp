// The owner of another process on Windows: its process handle.
#include "os/process.hpp"
#include "os/win32/windows.hpp"

#include <algorithm>
#include <utility>

namespace pnl::os {
namespace {

HANDLE handle_of(std::intptr_t raw) { return reinterpret_cast<HANDLE>(raw); }

}  // namespace

// The source is left with raw -1, id 0 and no cached exit code.
Process::Process(Process&& other) noexcept
    : raw_(std::exchange(other.raw_, -1)), id_(std::exchange(other.id_, 0)), exit_code_(std::exchange(other.exit_code_, std::nullopt)) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // The handle already held is closed before the other's is taken. The self-check keeps a
        // self-move from closing its own handle.
        if (valid()) ::CloseHandle(handle_of(raw_));
        raw_ = std::exchange(other.raw_, -1);
        id_ = std::exchange(other.id_, 0);
        exit_code_ = std::exchange(other.exit_code_, std::nullopt);
    }
    return *this;
}

Process::~Process() {
    if (valid()) ::CloseHandle(handle_of(raw_));
}

bool Process::valid() const { return win32::KernelHandle::valid(handle_of(raw_)); }

// Takes ownership of a handle that is already open, with the exit code still unknown.
Process Process::adopt(std::intptr_t raw, std::uint32_t id) {
    Process p;
    p.raw_ = raw;
    p.id_ = id;
    return p;
}

Result<void> Process::terminate(std::uint32_t exit_code) {
    // With no handle there is nothing to end, so the call succeeds.
    if (!valid()) return {};
    if (!::TerminateProcess(handle_of(raw_), exit_code)) {
        const LastError failure;
        // A process that has ended refuses with ERROR_ACCESS_DENIED.
        if (::WaitForSingleObject(handle_of(raw_), 0) == WAIT_OBJECT_0) return {};
        return pnl::unexpected(failure.error("terminate process"));
    }
    return {};
}

Result<std::optional<std::uint32_t>> Process::wait_for(std::chrono::milliseconds limit) {
    // Once read, the exit code is cached and returned without waiting again.
    if (exit_code_) return exit_code_;
    if (!valid()) return pnl::unexpected(Error::from_os("wait for process: no process", ERROR_INVALID_HANDLE));
    // INFINITE itself is a limit nobody asks for by number.
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, INFINITE - 1);
    const DWORD waited = ::WaitForSingleObject(handle_of(raw_), static_cast<DWORD>(ms));
    // An empty optional means the process was still running when the limit passed.
    if (waited == WAIT_TIMEOUT) return std::optional<std::uint32_t>();
    if (waited != WAIT_OBJECT_0) return pnl::unexpected(os_error("wait for process"));
    DWORD code = 0;
    if (!::GetExitCodeProcess(handle_of(raw_), &code)) return pnl::unexpected(os_error("read the exit code of process"));
    exit_code_ = static_cast<std::uint32_t>(code);
    return exit_code_;
}

}  // namespace pnl::os
