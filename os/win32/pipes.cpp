#include "os/pipes.hpp"

#include "os/win32/windows.hpp"

#include <sddl.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

namespace pnl::os {
namespace {

HANDLE handle_of(std::intptr_t raw) { return reinterpret_cast<HANDLE>(raw); }

DWORD clamp_dword(std::size_t n) {
    return static_cast<DWORD>(std::min<std::size_t>(n, std::numeric_limits<DWORD>::max()));
}

}  // namespace

Result<std::size_t> Pipe::read(std::span<char> out) {
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(handle_of(native()), out.data(), clamp_dword(out.size()), &got, nullptr)) {
            const LastError failure;
            // The writer closing its end is the end of the stream, not a failure.
            if (failure.code() == kErrorBrokenPipe) return 0;
            return pnl::unexpected(failure.error("read pipe"));
        }
        // A pipe delivers a writer's zero-byte write as a read that succeeds
        // with nothing (Wine does not); only the broken pipe above is the
        // end, so wait for the bytes that follow.
        if (got > 0 || out.empty()) return static_cast<std::size_t>(got);
    }
}

Result<void> Pipe::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        if (!::WriteFile(handle_of(native()), bytes.data(), clamp_dword(bytes.size()), &written, nullptr)) {
            return pnl::unexpected(os_error("write pipe"));
        }
        bytes.remove_prefix(written);
    }
    return {};
}

Result<PipePeek> Pipe::peek(std::span<char> out) {
    DWORD copied = 0;
    DWORD available = 0;
    PipePeek result;
    if (!::PeekNamedPipe(handle_of(native()), out.empty() ? nullptr : out.data(), clamp_dword(out.size()), &copied,
                         &available, nullptr)) {
        const LastError failure;
        // Reported only once everything the writer sent has been read.
        if (failure.code() == kErrorBrokenPipe) {
            result.ended = true;
            return result;
        }
        return pnl::unexpected(failure.error("peek pipe"));
    }
    result.copied = copied;
    result.available = available;
    return result;
}

void Pipe::wait_for_input(std::chrono::microseconds limit) { std::this_thread::sleep_for(limit); }

struct PipeServer::State {
    Pipe pipe;
    bool connected = false;
    // The thread in connect(), from just before ConnectNamedPipe until it
    // has returned, for cancel_connect.
    std::mutex mutex;
    win32::UniqueHandle connecting_thread;
    // Set by cancel_connect: a connect() that has not begun never blocks.
    bool cancelled = false;
};

PipeServer::PipeServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
PipeServer::PipeServer(PipeServer&&) noexcept = default;
PipeServer& PipeServer::operator=(PipeServer&&) noexcept = default;
PipeServer::~PipeServer() = default;

Result<PipeServer> create_named_pipe(std::string_view name, PipeDirection direction, std::string_view sddl) {
    // Without a descriptor the pipe gets the default one, which lets Everyone
    // (and anonymous callers) read it.
    if (sddl.empty()) return pnl::unexpected(pipe_without_descriptor(name));
    TRY_ASSIGN(const std::wstring wide_name, win32::widen(name));
    win32::UniqueLocal<PSECURITY_DESCRIPTOR> descriptor;
    TRY_ASSIGN(const std::wstring wide_sddl, win32::widen(sddl));
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(wide_sddl.c_str(), SDDL_REVISION_1,
                                                               descriptor.receive(), nullptr)) {
        return pnl::unexpected(os_error("parse the security descriptor of pipe", name));
    }
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = descriptor.get();
    attributes.bInheritHandle = FALSE;
    const DWORD open_mode = direction == PipeDirection::inbound    ? PIPE_ACCESS_INBOUND
                            : direction == PipeDirection::outbound ? PIPE_ACCESS_OUTBOUND
                                                                   : PIPE_ACCESS_DUPLEX;
    // The first instance only: an existing pipe of that name (a squatter
    // that guessed it) fails the call instead of quietly becoming the pipe
    // the peer reaches. Remote clients never belong on these pipes.
    const HANDLE h = ::CreateNamedPipeW(wide_name.c_str(), open_mode | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                        1, static_cast<DWORD>(kPipeBufferSize), static_cast<DWORD>(kPipeBufferSize), 0,
                                        &attributes);
    if (h == INVALID_HANDLE_VALUE) return pnl::unexpected(os_error("create pipe", name));
    auto state = std::make_unique<PipeServer::State>();
    state->pipe = Pipe::adopt(reinterpret_cast<std::intptr_t>(h));
    return PipeServer(std::move(state));
}

Result<void> PipeServer::connect() {
    if (state_->connected) return {};
    {
        HANDLE self = nullptr;
        if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self, 0, FALSE,
                               DUPLICATE_SAME_ACCESS)) {
            return pnl::unexpected(os_error("DuplicateHandle of the connecting thread"));
        }
        win32::UniqueHandle owned(self);
        const std::lock_guard lock(state_->mutex);
        if (state_->cancelled) return pnl::unexpected(Error::from_os("connect pipe", kErrorOperationAborted));
        state_->connecting_thread = std::move(owned);
    }
    const BOOL connected = ::ConnectNamedPipe(handle_of(state_->pipe.native()), nullptr);
    const LastError failure;
    {
        const std::lock_guard lock(state_->mutex);
        state_->connecting_thread.reset();
    }
    // ERROR_PIPE_CONNECTED: the client opened the pipe between its creation and this call.
    if (!connected && failure.code() != ERROR_PIPE_CONNECTED) return pnl::unexpected(failure.error("connect pipe"));
    state_->connected = true;
    return {};
}

Result<void> PipeServer::cancel_connect() {
    for (;;) {
        {
            const std::lock_guard lock(state_->mutex);
            // Whatever happens below, a connect() that starts later fails at once.
            state_->cancelled = true;
            if (!state_->connecting_thread) {
                return pnl::unexpected(Error::from_os("cancel pipe connect", kErrorNotFound));
            }
            if (::CancelSynchronousIo(state_->connecting_thread.get())) return {};
            const LastError failure;
            if (failure.code() != ERROR_NOT_FOUND) return pnl::unexpected(failure.error("CancelSynchronousIo"));
        }
        // The thread is published but not (or no longer) inside the call:
        // it is about to enter ConnectNamedPipe, where nothing else would
        // cancel it, or about to withdraw. Look again shortly.
        ::Sleep(1);
    }
}

Result<std::uint32_t> PipeServer::client_process_id() const {
    ULONG pid = 0;
    if (!::GetNamedPipeClientProcessId(handle_of(state_->pipe.native()), &pid)) {
        return pnl::unexpected(os_error("read pipe client process id"));
    }
    return static_cast<std::uint32_t>(pid);
}

Pipe& PipeServer::pipe() { return state_->pipe; }

Pipe PipeServer::into_pipe() && { return std::move(state_->pipe); }

Result<Pipe> open_named_pipe(std::string_view name, PipeAccess access) {
    TRY_ASSIGN(const std::wstring wide_name, win32::widen(name));
    const DWORD desired = access == PipeAccess::read    ? GENERIC_READ
                          : access == PipeAccess::write ? GENERIC_WRITE
                                                        : GENERIC_READ | GENERIC_WRITE;
    const HANDLE h = ::CreateFileW(wide_name.c_str(), desired, 0, nullptr, OPEN_EXISTING,
                                   SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h == INVALID_HANDLE_VALUE) return pnl::unexpected(os_error("open pipe", name));
    return Pipe::adopt(reinterpret_cast<std::intptr_t>(h));
}

Result<void> wait_named_pipe(std::string_view name, std::uint32_t timeout_ms) {
    TRY_ASSIGN(const std::wstring wide_name, win32::widen(name));
    // 0 and 0xFFFFFFFF are not times to WaitNamedPipeW (NMPWAIT_USE_DEFAULT_WAIT,
    // NMPWAIT_WAIT_FOREVER).
    const DWORD wait = std::clamp<DWORD>(timeout_ms, 1, std::numeric_limits<DWORD>::max() - 1);
    if (!::WaitNamedPipeW(wide_name.c_str(), wait)) return pnl::unexpected(os_error("wait for pipe", name));
    return {};
}

Result<std::uint32_t> pipe_server_process_id(const Pipe& client) {
    ULONG pid = 0;
    if (!::GetNamedPipeServerProcessId(handle_of(client.native()), &pid)) {
        return pnl::unexpected(os_error("read pipe server process id"));
    }
    return static_cast<std::uint32_t>(pid);
}

}  // namespace pnl::os
