// Named pipes: the launcher's channel to the command runner and to the
// provisioning service. A server creates one instance under a name, a client
// opens it by that name, and both ends then read and write bytes.
//
// Windows: real named pipes ("\\.\pipe\NAME"), one instance, byte mode,
// blocking, 64 KiB buffers. Host layer: Unix-domain stream sockets in the
// folder "pipes" of the host machine (created owner-only, which stands in for
// the security descriptor), one connection per server; the process ids come
// from the sockets' peer credentials. Failures carry Windows error numbers on
// both platforms (os/os_error.hpp), so that callers classify them alike.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "common/error.hpp"
#include "os/os_error.hpp"
#include "os/system_handle.hpp"

namespace pnl::os {

inline constexpr std::size_t kPipeBufferSize = 64 * 1024;

// The direction of a pipe as its server sees it.
enum class PipeDirection { inbound, outbound, duplex };
// What a client opens a pipe for.
enum class PipeAccess { read, write, read_write };

struct PipePeek {
    std::size_t copied = 0;     // bytes copied into the caller's buffer
    std::size_t available = 0;  // every byte waiting in the pipe
    // The other end has closed and nothing is left to read: a read would not
    // block but report the end of the stream.
    bool ended = false;
};

// One connected end of a pipe. Move-only; closes on destruction. Each end has
// one reader and one writer thread at a time.
class Pipe {
public:
    Pipe() = default;

    [[nodiscard]] bool is_open() const { return handle_.valid(); }

    // Blocks until at least one byte has come or the stream has ended; 0 is
    // the end (the other end closed).
    [[nodiscard]] Result<std::size_t> read(std::span<char> out);
    [[nodiscard]] Result<void> write_all(std::string_view bytes);
    // Copies up to out.size() waiting bytes without consuming them, and counts
    // all that wait. Never blocks.
    [[nodiscard]] Result<PipePeek> peek(std::span<char> out);
    // Returns once something waits to be read (or the other end has closed),
    // or after `limit`, whichever comes first; reads nothing. Where the
    // system cannot wait on such a pipe (Windows' synchronous pipes) it sleeps
    // for the limit. A failure shows in the next read or peek.
    void wait_for_input(std::chrono::microseconds limit);
    void close() { handle_.reset(); }

    // The platform's handle (Windows HANDLE or host file descriptor), borrowed.
    [[nodiscard]] std::intptr_t native() const { return handle_.get(); }
    // Takes ownership of a platform handle.
    [[nodiscard]] static Pipe adopt(std::intptr_t raw) { return Pipe(raw); }

private:
    explicit Pipe(std::intptr_t raw) : handle_(raw) {}
    UniqueSystemHandle handle_;
};

// The server's single instance of a named pipe, before and after a client
// has connected.
class PipeServer {
public:
    struct State;

    PipeServer(PipeServer&&) noexcept;
    PipeServer& operator=(PipeServer&&) noexcept;
    ~PipeServer();

    // Blocks until a client has connected; a client that opened the pipe
    // before this call is taken at once.
    [[nodiscard]] Result<void> connect();
    // From another thread: makes a connect() that is blocked return with
    // ERROR_OPERATION_ABORTED. Fails with ERROR_NOT_FOUND when no connect is
    // blocked (it has returned, or not begun). Windows: CancelSynchronousIo
    // on the thread inside connect(); host layer: the listener is shut down.
    [[nodiscard]] Result<void> cancel_connect();
    // The process id of the connected client.
    [[nodiscard]] Result<std::uint32_t> client_process_id() const;
    // The data end; usable once connected.
    [[nodiscard]] Pipe& pipe();
    [[nodiscard]] Pipe into_pipe() &&;

private:
    friend Result<PipeServer> create_named_pipe(std::string_view, PipeDirection, std::string_view);
    explicit PipeServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Creates the one instance of the pipe `name` ("\\.\pipe\..."), as its first
// instance (Windows: FILE_FLAG_FIRST_PIPE_INSTANCE, remote clients rejected):
// a name that already exists is refused with kErrorAccessDenied (Wine 8:
// kErrorPipeBusy), without the existing pipe being touched. `sddl` is the pipe's security descriptor in
// SDDL form and is required: empty (which on Windows would be the default
// security, readable by Everyone) fails with kErrorInvalidParameter. The
// handle is not inheritable.
[[nodiscard]] Result<PipeServer> create_named_pipe(std::string_view name, PipeDirection direction,
                                                   std::string_view sddl);

// The refusal of a pipe without a security descriptor.
[[nodiscard]] Error pipe_without_descriptor(std::string_view name);

// Opens an existing pipe as a client, for identification only: the server
// may learn who the client is but cannot act as it. A pipe that does not
// exist fails with kErrorFileNotFound; one whose instance is taken, with
// kErrorPipeBusy.
[[nodiscard]] Result<Pipe> open_named_pipe(std::string_view name, PipeAccess access);

// Waits until an instance of the pipe `name` is free for a client to open,
// for at most `timeout_ms` milliseconds (Windows reads 0 and 0xFFFFFFFF as
// "the pipe's default time" and "for ever", so the time is kept within 1 to
// 0xFFFFFFFE). Fails with kErrorSemTimeout when the time passes.
// Windows (WaitNamedPipeW): a name with no instance at all fails at once with
// kErrorFileNotFound. Host layer: the only instance is the server's socket,
// which exists only while the server waits for its client, so the wait polls
// until the socket exists, and one that exists counts as free (only a
// connection, which the server would take as its one client, could tell
// more); a name without a socket is waited for, not refused.
[[nodiscard]] Result<void> wait_named_pipe(std::string_view name, std::uint32_t timeout_ms);

// The process id of the server of a client's pipe.
[[nodiscard]] Result<std::uint32_t> pipe_server_process_id(const Pipe& client);

}  // namespace pnl::os
