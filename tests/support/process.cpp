#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace pnl::test {
namespace {

void make_pipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

RunResult run_once(const std::vector<std::string>& argv, const RunOptions& options) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    make_pipe(in);
    make_pipe(out);
    make_pipe(err);

    if (options.stderr_full_unread) {
        // Fill the pipe so that the program's first write to it blocks.
        set_nonblocking(err[1]);
        const std::string block(65536, 'x');
        while (::write(err[1], block.data(), block.size()) > 0) {
        }
        ::fcntl(err[1], F_SETFL, ::fcntl(err[1], F_GETFL) & ~O_NONBLOCK);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
    for (const auto& [k, v] : options.env) {
        std::erase_if(env_store, [&](const std::string& s) { return s.starts_with(k + "="); });
        env_store.push_back(k + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));

    RunResult result;
    result.started = start;
    // The read end of standard input stays open here too, so that what the
    // program left unread can be collected afterwards.
    const int stdin_read = in[0];
    int stdin_write = in[1];
    set_nonblocking(stdin_write);
    std::size_t written = 0;
    if (options.stdin_bytes.empty() && options.close_stdin) {
        ::close(stdin_write);
        stdin_write = -1;
    }

    int out_fd = out[0], err_fd = err[0];
    int unread_err = -1;
    if (options.stderr_full_unread) std::swap(err_fd, unread_err);
    int unread_out = -1;
    if (options.stdout_unread) std::swap(out_fd, unread_out);
    bool exited = false;
    int status = 0;
    rusage usage{};
    while (true) {
        if (!exited && ::wait4(pid, &status, WNOHANG, &usage) == pid) exited = true;
        if (exited && out_fd < 0 && err_fd < 0) break;
        const auto now = std::chrono::steady_clock::now();
        if (!exited && now - start > options.timeout) {
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, &usage);
            exited = true;
            result.timed_out = true;
        }
        std::vector<pollfd> fds;
        if (out_fd >= 0) fds.push_back({out_fd, POLLIN, 0});
        if (err_fd >= 0) fds.push_back({err_fd, POLLIN, 0});
        // Once everything is written, an open standard input has nothing to
        // wait for: polling it for room would spin.
        if (stdin_write >= 0 && written < options.stdin_bytes.size()) fds.push_back({stdin_write, POLLOUT, 0});
        ::poll(fds.data(), fds.size(), exited ? 50 : 10);
        for (auto& p : fds) {
            if (p.fd == stdin_write && (p.revents & (POLLOUT | POLLERR))) {
                const ssize_t n = ::write(stdin_write, options.stdin_bytes.data() + written,
                                          options.stdin_bytes.size() - written);
                if (n > 0) written += static_cast<std::size_t>(n);
                if (n < 0 && errno != EAGAIN) written = options.stdin_bytes.size();
                if (written == options.stdin_bytes.size() && options.close_stdin) {
                    ::close(stdin_write);
                    stdin_write = -1;
                }
            } else if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[65536];
                const ssize_t n = ::read(p.fd, buf, sizeof buf);
                std::string& sink = (p.fd == out_fd) ? result.out : result.err;
                if (n > 0 && p.fd == out_fd) {
                    if (!result.first_out) {
                        result.first_out = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - start);
                    }
                    result.out_bytes += static_cast<std::uint64_t>(n);
                    if (!options.stdout_count_only) sink.append(buf, static_cast<std::size_t>(n));
                } else if (n > 0) {
                    sink.append(buf, static_cast<std::size_t>(n));
                } else {
                    ::close(p.fd);
                    (p.fd == out_fd ? out_fd : err_fd) = -1;
                }
            }
        }
        // A grandchild (wine's server) may hold the pipes open after exit.
        if (exited && std::chrono::steady_clock::now() - start > options.timeout + std::chrono::seconds(5)) break;
    }
    result.max_rss_kib = usage.ru_maxrss;
    const auto micros = [](const timeval& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    result.cpu_time = micros(usage.ru_utime) + micros(usage.ru_stime);
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    if (stdin_write >= 0) ::close(stdin_write);
    if (unread_err >= 0) ::close(unread_err);
    if (unread_out >= 0) ::close(unread_out);
    set_nonblocking(stdin_read);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(stdin_read, buf, sizeof buf)) > 0) result.stdin_left.append(buf, static_cast<std::size_t>(n));
    ::close(stdin_read);
    if (WIFEXITED(status) && !result.timed_out) result.exit_code = WEXITSTATUS(status);
    return result;
}

// What a Wine process prints when it is ended while one of its threads is in
// a call to Wine's server. Our programs end themselves that way on purpose
// (a diagnostic write still pending after its bound is abandoned with the
// process); with several Wine tests sharing one server on a loaded machine,
// a write that would have taken a millisecond can miss that bound, and the
// run loses its line to the test vehicle rather than to the program.
constexpr std::string_view kWineAbandonedCall = "wine client error:";

bool is_wine(const std::vector<std::string>& argv) {
    return !argv.empty() && std::filesystem::path(argv[0]).filename() == "wine";
}

}  // namespace

RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options) {
    constexpr int kWineAttempts = 3;
    RunResult result = run_once(argv, options);
    for (int attempt = 1; attempt < kWineAttempts && is_wine(argv) &&
                          result.err.find(kWineAbandonedCall) != std::string::npos;
         ++attempt) {
        // Said on the test's own output, so that a run that needed this is seen.
        std::cerr << "note: run again after Wine reported an abandoned server call: " << result.err;
        result = run_once(argv, options);
    }
    return result;
}

}  // namespace pnl::test
