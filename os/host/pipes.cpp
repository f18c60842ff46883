// Named pipes as Unix-domain stream sockets in the host machine's folder
// "pipes". The folder is created owner-only: on this platform every "account"
// is the current user, so that is the whole of the pipe's access control.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "os/host/machine.hpp"
#include "os/pipes.hpp"

namespace pnl::os {
namespace {

constexpr std::string_view kPipePrefix = R"(\\.\pipe\)";
constexpr std::string_view kPipesFolder = "pipes";

Error pipe_error(std::string_view what, std::uint32_t windows_code) { return Error::from_os(what, windows_code); }

// The Windows number of the failure a socket call reported, for the failures
// that pipe callers tell apart; anything else keeps its errno.
std::uint32_t windows_code(int err) {
    switch (err) {
        case ENOENT: return kErrorFileNotFound;
        case EACCES:
        case EPERM: return kErrorAccessDenied;
        case ECONNREFUSED:
        case EADDRINUSE: return kErrorPipeBusy;
        case EPIPE:
        case ECONNRESET: return kErrorNoData;
        case ENOTCONN: return kErrorPipeNotConnected;
        default: return static_cast<std::uint32_t>(err);
    }
}

Error socket_error(std::string_view what, int err) { return pipe_error(what, windows_code(err)); }

bool ascii_iequal_prefix(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(text[i]) != lower(prefix[i])) return false;
    }
    return true;
}

// Windows compares pipe names without regard to case, and they may hold
// characters a file name cannot; the socket's file name is the lower-cased
// name with everything but letters, digits, '-', '_' and '.' written as %XX.
std::string socket_file_name(std::string_view pipe_name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : pipe_name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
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

struct SocketPath {
    std::string folder;
    std::string file;
    [[nodiscard]] std::string full() const { return folder + "/" + file; }
};

Result<SocketPath> socket_path(std::string_view name, bool create_folder) {
    if (!ascii_iequal_prefix(name, kPipePrefix) || name.size() == kPipePrefix.size()) {
        return pnl::unexpected(pipe_error("pipe name " + std::string(name), kErrorInvalidName));
    }
    const auto machine = host::machine_dir();
    if (!machine) return pnl::unexpected(pipe_error("no host machine for pipe " + std::string(name), kErrorFileNotFound));
    SocketPath path{*machine + "/" + std::string(kPipesFolder), socket_file_name(name.substr(kPipePrefix.size()))};
    if (create_folder && ::mkdir(path.folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return pnl::unexpected(socket_error("create the host pipe folder", errno));
    }
    return path;
}

// Runs `call` with the socket address of `path`. A path too long for a socket
// address is reached through the folder's descriptor in /proc, whose name is short.
int with_address(const SocketPath& path, const std::function<int(const sockaddr*, socklen_t)>& call) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string full = path.full();
    int folder_fd = -1;
    if (full.size() >= sizeof addr.sun_path) {
        folder_fd = ::open(path.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder_fd < 0) return -1;
        full = "/proc/self/fd/" + std::to_string(folder_fd) + "/" + path.file;
        if (full.size() >= sizeof addr.sun_path) {
            ::close(folder_fd);
            errno = ENAMETOOLONG;
            return -1;
        }
    }
    std::memcpy(addr.sun_path, full.c_str(), full.size() + 1);
    const int rc = call(reinterpret_cast<const sockaddr*>(&addr), static_cast<socklen_t>(sizeof addr));
    const int saved = errno;
    if (folder_fd >= 0) ::close(folder_fd);
    errno = saved;
    return rc;
}

int connect_socket(const SocketPath& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    do {
        rc = with_address(path, [&](const sockaddr* a, socklen_t n) { return ::connect(fd, a, n); });
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

Result<std::uint32_t> peer_pid(int fd, std::string_view what) {
    if (fd < 0) return pnl::unexpected(pipe_error(what, kErrorPipeNotConnected));
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return pnl::unexpected(socket_error(what, errno));
    }
    return static_cast<std::uint32_t>(cred.pid);
}

}  // namespace

void Pipe::close() {
    if (raw_ != kNone) ::close(static_cast<int>(raw_));
    raw_ = kNone;
}

Result<std::size_t> Pipe::read(std::span<char> out) {
    const int fd = static_cast<int>(raw_);
    for (;;) {
        const ssize_t n = ::read(fd, out.data(), out.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        const int err = errno;
        if (err == EINTR) continue;
        // A peer that closed with our data unread resets the connection; for
        // the reader that is the end of the stream, as on a Windows pipe.
        if (err == ECONNRESET) return 0;
        return pnl::unexpected(socket_error("read pipe", err));
    }
}

Result<void> Pipe::write_all(std::string_view bytes) {
    const int fd = static_cast<int>(raw_);
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            return pnl::unexpected(socket_error("write pipe", err));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<PipePeek> Pipe::peek(std::span<char> out) {
    const int fd = static_cast<int>(raw_);
    char probe = 0;
    // A zero-length peek cannot tell an empty pipe from an ended one.
    const std::span<char> into = out.empty() ? std::span<char>(&probe, 1) : out;
    PipePeek result;
    ssize_t n;
    do {
        n = ::recv(fd, into.data(), into.size(), MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
        result.ended = true;
        return result;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return pnl::unexpected(socket_error("peek pipe", errno));
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) != 0) return pnl::unexpected(socket_error("peek pipe", errno));
    result.copied = out.empty() || n < 0 ? 0 : static_cast<std::size_t>(n);
    result.available = static_cast<std::size_t>(waiting);
    return result;
}

struct PipeServer::State {
    SocketPath path;
    PipeDirection direction;
    int listener = -1;
    Pipe connection;

    ~State() { close_listener(); }
    void close_listener() {
        if (listener < 0) return;
        ::close(listener);
        listener = -1;
        // The one instance is taken: the name no longer accepts clients.
        ::unlink(path.full().c_str());
    }
};

PipeServer::PipeServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
PipeServer::PipeServer(PipeServer&&) noexcept = default;
PipeServer& PipeServer::operator=(PipeServer&&) noexcept = default;
PipeServer::~PipeServer() = default;

Result<PipeServer> create_named_pipe(std::string_view name, PipeDirection direction, std::string_view) {
    TRY_ASSIGN(SocketPath path, socket_path(name, true));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return pnl::unexpected(socket_error("create pipe " + std::string(name), errno));
    auto state = std::make_unique<PipeServer::State>();
    state->path = std::move(path);
    state->direction = direction;
    const auto bind = [&] {
        return with_address(state->path, [&](const sockaddr* a, socklen_t n) { return ::bind(fd, a, n); });
    };
    int rc = bind();
    if (rc != 0 && errno == EADDRINUSE) {
        // A socket file nobody listens on is left from a process that ended
        // without cleaning up; a live one means the name is taken.
        const int probe = connect_socket(state->path);
        if (probe >= 0) {
            ::close(probe);
            errno = EADDRINUSE;
        } else if (errno == ECONNREFUSED) {
            ::unlink(state->path.full().c_str());
            rc = bind();
        } else {
            errno = EADDRINUSE;
        }
    }
    if (rc != 0 || ::listen(fd, 1) != 0) {
        const int err = errno;
        ::close(fd);
        return pnl::unexpected(socket_error("create pipe " + std::string(name), err));
    }
    state->listener = fd;
    return PipeServer(std::move(state));
}

Result<void> PipeServer::connect() {
    if (state_->connection.is_open()) return {};
    int fd;
    do {
        fd = ::accept4(state_->listener, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return pnl::unexpected(socket_error("connect pipe", errno));
    // The socket is duplex; a one-way pipe's server end gets only its direction.
    if (state_->direction == PipeDirection::inbound) ::shutdown(fd, SHUT_WR);
    if (state_->direction == PipeDirection::outbound) ::shutdown(fd, SHUT_RD);
    state_->connection = Pipe::adopt(fd);
    state_->close_listener();
    return {};
}

Result<std::uint32_t> PipeServer::client_process_id() const {
    return peer_pid(static_cast<int>(state_->connection.native()), "read pipe client process id");
}

Pipe& PipeServer::pipe() { return state_->connection; }

Pipe PipeServer::into_pipe() && { return std::move(state_->connection); }

Result<Pipe> open_named_pipe(std::string_view name, PipeAccess access) {
    TRY_ASSIGN(const SocketPath path, socket_path(name, false));
    const int fd = connect_socket(path);
    if (fd < 0) return pnl::unexpected(socket_error("open pipe " + std::string(name), errno));
    if (access == PipeAccess::read) ::shutdown(fd, SHUT_WR);
    if (access == PipeAccess::write) ::shutdown(fd, SHUT_RD);
    return Pipe::adopt(fd);
}

Result<std::uint32_t> pipe_server_process_id(const Pipe& client) {
    return peer_pid(static_cast<int>(client.native()), "read pipe server process id");
}

}  // namespace pnl::os
