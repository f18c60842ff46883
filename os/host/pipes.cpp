// Named pipes as Unix-domain stream sockets in the host machine's folder
// "pipes". The folder is owner-only: on this platform every "account" is the
// current user, so that is the whole of the pipe's access control, and a
// folder found already there is used only when it is exactly that (a real
// folder of the effective user that nobody else may enter).
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "os/host/handles.hpp"
#include "common/ascii.hpp"
#include "os/host/machine.hpp"
#include "os/pipes.hpp"

namespace pnl::os {

// Where a pipe's socket lives; a server's state keeps it.
struct SocketPath {
    std::string folder;
    std::string file;
    [[nodiscard]] std::string full() const { return folder + "/" + file; }
};

namespace {

constexpr std::string_view kPipePrefix = R"(\\.\pipe\)";
constexpr std::string_view kPipesFolder = "pipes";
// How often a wait for a pipe looks for its socket again.
constexpr std::chrono::milliseconds kConnectPollInterval{5};

// A failure this layer finds itself, with the number Windows gives for it.
Error pipe_error(std::string_view what, std::string_view name, std::uint32_t windows_code) {
    std::string message(what);
    if (!name.empty()) message += " " + std::string(name);
    return Error::from_os(message, windows_code);
}

// Windows compares pipe names without regard to case, and they may hold
// characters a file name cannot; the socket's file name is the lower-cased
// name with everything but letters, digits, '-', '_' and '.' written as %XX.
std::string socket_file_name(std::string_view pipe_name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : pipe_name) {
        c = ascii_to_lower(c);
        const bool plain = ascii_is_alnum(c) || c == '-' || c == '_' || c == '.';
        if (plain) {
            out += c;
        } else {
            const auto b = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

// Whoever controls the folder can put a socket of their own under a pipe's
// name or take the server's socket away, so an existing folder (made by an
// earlier run, or by someone else first) is trusted only when it is a real
// directory, not a link to one, of the effective user, closed to group and
// others. A folder that is not there yet is left for the caller to report.
Result<void> check_pipe_folder(const std::string& folder, std::string_view name) {
    struct stat meta {};
    if (::lstat(folder.c_str(), &meta) != 0) {
        const LastError failure;
        if (failure.native() == ENOENT) return {};
        return pnl::unexpected(failure.error("inspect the host pipe folder for", name));
    }
    const char* refusal = nullptr;
    if (!S_ISDIR(meta.st_mode)) {
        refusal = "host pipe folder is not a directory";
    } else if (meta.st_uid != ::geteuid()) {
        refusal = "host pipe folder belongs to another user";
    } else if ((meta.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        refusal = "host pipe folder is open to group or others";
    }
    if (refusal != nullptr) return pnl::unexpected(pipe_error(refusal, folder, kErrorAccessDenied));
    return {};
}

Result<SocketPath> socket_path(std::string_view name, bool create_folder) {
    if (!ascii_istarts_with(name, kPipePrefix) || name.size() == kPipePrefix.size()) {
        return pnl::unexpected(pipe_error("pipe name", name, kErrorInvalidName));
    }
    const auto machine = host::machine_dir();
    if (!machine) return pnl::unexpected(pipe_error("no host machine for pipe", name, kErrorFileNotFound));
    SocketPath path{*machine + "/" + std::string(kPipesFolder), socket_file_name(name.substr(kPipePrefix.size()))};
    if (create_folder && ::mkdir(path.folder.c_str(), 0700) != 0) {
        const LastError failure;
        if (failure.native() != EEXIST) return pnl::unexpected(failure.error("create the host pipe folder"));
    }
    TRY(check_pipe_folder(path.folder, name));
    return path;
}

// Runs `call` with the socket address of `path` and returns its result, or
// the failure as it was right after the call (before the folder closes). A
// path too long for a socket address is reached through the folder's
// descriptor in /proc, whose name is short.
std::optional<LastError> with_address(const SocketPath& path,
                                      const std::function<int(const sockaddr*, socklen_t)>& call) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string full = path.full();
    host::UniqueFd folder;
    if (full.size() >= sizeof addr.sun_path) {
        folder.reset(::open(path.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!folder) return LastError();
        full = "/proc/self/fd/" + std::to_string(folder.get()) + "/" + path.file;
        if (full.size() >= sizeof addr.sun_path) return LastError(ENAMETOOLONG);
    }
    std::memcpy(addr.sun_path, full.c_str(), full.size() + 1);
    if (call(reinterpret_cast<const sockaddr*>(&addr), static_cast<socklen_t>(sizeof addr)) != 0) return LastError();
    return std::nullopt;
}

struct Connected {
    host::UniqueFd fd;
    std::optional<LastError> failure;
};

Connected connect_socket(const SocketPath& path) {
    host::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return {host::UniqueFd(), LastError()};
    std::optional<LastError> failure;
    do {
        failure = with_address(path, [&](const sockaddr* a, socklen_t n) { return ::connect(fd.get(), a, n); });
    } while (failure && failure->native() == EINTR);
    if (failure) return {host::UniqueFd(), failure};
    return {std::move(fd), std::nullopt};
}

Result<std::uint32_t> peer_pid(int fd, std::string_view what) {
    if (fd < 0) return pnl::unexpected(pipe_error(what, {}, kErrorPipeNotConnected));
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return pnl::unexpected(os_error(what));
    return static_cast<std::uint32_t>(cred.pid);
}

}  // namespace

Result<std::size_t> Pipe::read(std::span<char> out) {
    const int fd = static_cast<int>(native());
    for (;;) {
        const ssize_t n = ::read(fd, out.data(), out.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        const LastError failure;
        if (failure.native() == EINTR) continue;
        // A peer that closed with our data unread resets the connection; for
        // the reader that is the end of the stream, as on a Windows pipe.
        if (failure.native() == ECONNRESET) return 0;
        return pnl::unexpected(failure.error("read pipe"));
    }
}

Result<void> Pipe::write_all(std::string_view bytes) {
    const int fd = static_cast<int>(native());
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            const LastError failure;
            if (failure.native() == EINTR) continue;
            return pnl::unexpected(failure.error("write pipe"));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<PipePeek> Pipe::peek(std::span<char> out) {
    const int fd = static_cast<int>(native());
    char probe = 0;
    // A zero-length peek cannot tell an empty pipe from an ended one.
    const std::span<char> into = out.empty() ? std::span<char>(&probe, 1) : out;
    PipePeek result;
    ssize_t n;
    std::optional<LastError> failure;
    do {
        n = ::recv(fd, into.data(), into.size(), MSG_PEEK | MSG_DONTWAIT);
        failure.reset();
        if (n < 0) failure.emplace();
    } while (failure && failure->native() == EINTR);
    if (n == 0 || (failure && failure->native() == ECONNRESET)) {
        result.ended = true;
        return result;
    }
    if (failure && failure->native() != EAGAIN && failure->native() != EWOULDBLOCK) {
        return pnl::unexpected(failure->error("peek pipe"));
    }
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) != 0) return pnl::unexpected(os_error("peek pipe"));
    result.copied = out.empty() || n < 0 ? 0 : static_cast<std::size_t>(n);
    result.available = static_cast<std::size_t>(waiting);
    return result;
}

void Pipe::wait_for_input(std::chrono::microseconds limit) {
    pollfd watched{static_cast<int>(native()), POLLIN, 0};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
    const timespec wait{static_cast<time_t>(seconds.count()),
                        static_cast<long>(std::chrono::nanoseconds(limit - seconds).count())};
    (void)::ppoll(&watched, 1, &wait, nullptr);
}

struct PipeServer::State {
    SocketPath path;
    PipeDirection direction;
    host::UniqueFd listener;
    Pipe connection;
    // Set while a connect() waits in accept, and by cancel_connect.
    std::mutex mutex;
    bool connecting = false;
    bool cancelled = false;

    ~State() { close_listener(); }
    // The one instance is taken (or gone): the name no longer accepts clients.
    void close_listener() {
        if (!listener) return;
        listener.reset();
        ::unlink(path.full().c_str());
    }
};

PipeServer::PipeServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
PipeServer::PipeServer(PipeServer&&) noexcept = default;
PipeServer& PipeServer::operator=(PipeServer&&) noexcept = default;
PipeServer::~PipeServer() = default;

Result<PipeServer> create_named_pipe(std::string_view name, PipeDirection direction, std::string_view sddl) {
    // The folder's mode stands in for the descriptor here, but a caller that
    // gives none would get the default security on Windows: refused alike.
    if (sddl.empty()) return pnl::unexpected(pipe_without_descriptor(name));
    TRY_ASSIGN(SocketPath path, socket_path(name, true));
    host::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return pnl::unexpected(os_error("create pipe", name));
    const auto bind = [&] {
        return with_address(path, [&](const sockaddr* a, socklen_t n) { return ::bind(fd.get(), a, n); });
    };
    std::optional<LastError> failure = bind();
    if (failure && failure->native() == EADDRINUSE) {
        // The name exists: refused as Windows refuses a first instance whose
        // name is taken. Nothing may touch the socket to learn whether it is
        // live: a probe connection would be the live server's one client.
        // Names are random, so a socket file left by a crash is never met again.
        failure = LastError::with_code(kErrorAccessDenied, EADDRINUSE);
    }
    if (!failure && ::listen(fd.get(), 1) != 0) failure.emplace();
    if (failure) return pnl::unexpected(failure->error("create pipe", name));
    auto state = std::make_unique<PipeServer::State>();
    state->path = std::move(path);
    state->direction = direction;
    state->listener = std::move(fd);
    return PipeServer(std::move(state));
}

Result<void> PipeServer::connect() {
    if (state_->connection.is_open()) return {};
    {
        const std::lock_guard lock(state_->mutex);
        if (state_->cancelled) return pnl::unexpected(Error::from_os("connect pipe", kErrorOperationAborted));
        state_->connecting = true;
    }
    int fd;
    for (;;) {
        fd = ::accept4(state_->listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) break;
        const LastError failure;
        if (failure.native() == EINTR) continue;
        const std::lock_guard lock(state_->mutex);
        state_->connecting = false;
        if (state_->cancelled) return pnl::unexpected(Error::from_os("connect pipe", kErrorOperationAborted));
        return pnl::unexpected(failure.error("connect pipe"));
    }
    {
        const std::lock_guard lock(state_->mutex);
        state_->connecting = false;
    }
    // The socket is duplex; a one-way pipe's server end gets only its direction.
    if (state_->direction == PipeDirection::inbound) ::shutdown(fd, SHUT_WR);
    if (state_->direction == PipeDirection::outbound) ::shutdown(fd, SHUT_RD);
    state_->connection = Pipe::adopt(fd);
    state_->close_listener();
    return {};
}

Result<void> PipeServer::cancel_connect() {
    const std::lock_guard lock(state_->mutex);
    // Also when no connect() waits yet: one that starts later fails at once
    // instead of waiting for a client nobody waits for any more.
    state_->cancelled = true;
    if (!state_->connecting) return pnl::unexpected(Error::from_os("cancel pipe connect", kErrorNotFound));
    // A listening socket shut down wakes the accept blocked on it.
    if (::shutdown(state_->listener.get(), SHUT_RDWR) != 0) return pnl::unexpected(os_error("cancel pipe connect"));
    return {};
}

Result<std::uint32_t> PipeServer::client_process_id() const {
    return peer_pid(static_cast<int>(state_->connection.native()), "read pipe client process id");
}

Pipe& PipeServer::pipe() { return state_->connection; }

Pipe PipeServer::into_pipe() && { return std::move(state_->connection); }

Result<Pipe> open_named_pipe(std::string_view name, PipeAccess access) {
    TRY_ASSIGN(const SocketPath path, socket_path(name, false));
    Connected connected = connect_socket(path);
    if (connected.failure) return pnl::unexpected(connected.failure->error("open pipe", name));
    if (access == PipeAccess::read) ::shutdown(connected.fd.get(), SHUT_WR);
    if (access == PipeAccess::write) ::shutdown(connected.fd.get(), SHUT_RD);
    return Pipe::adopt(connected.fd.release());
}

Result<void> wait_named_pipe(std::string_view name, std::uint32_t timeout_ms) {
    TRY_ASSIGN(const SocketPath path, socket_path(name, false));
    const std::string full = path.full();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // A socket that exists is reported free only when it is seen again after
    // a pause: a caller that loops over a busy pipe (a socket left without a
    // listener refuses with ERROR_PIPE_BUSY) then polls instead of spinning.
    for (bool first_look = true;; first_look = false) {
        struct stat meta {};
        if (::lstat(full.c_str(), &meta) == 0) {
            if (!first_look) return {};
        } else {
            const LastError failure;
            if (failure.native() != ENOENT) return pnl::unexpected(failure.error("wait for pipe", name));
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return pnl::unexpected(pipe_error("wait for pipe", name, kErrorSemTimeout));
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kConnectPollInterval, deadline - now));
    }
}

Result<std::uint32_t> pipe_server_process_id(const Pipe& client) {
    return peer_pid(static_cast<int>(client.native()), "read pipe server process id");
}

}  // namespace pnl::os
