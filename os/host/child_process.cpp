// A child with piped standard streams in the host layer: started the way
// posix_spawn starts one, as the current user, unconfined (see os/child_process.hpp). The host layer
// isolates nothing; the README says so.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "os/child_process.hpp"
#include "os/command_line.hpp"
#include "os/host/errno.hpp"
#include "os/host/handles.hpp"
#include "os/host/machine.hpp"
#include "os/win32_errors.hpp"

namespace pnl::os {
namespace {

// What the child reports through its report pipe when it cannot exec.
enum class FailedStep : int { directory = 1, exec = 2 };
struct Report {
    int step = 0;
    int err = 0;
};

struct PipeFds {
    host::UniqueFd read;
    host::UniqueFd write;
};

// The host layer's pipes are sockets (os::Pipe sends with MSG_NOSIGNAL), so
// the child's streams are too: a connected pair, each end one way only.
Result<PipeFds> make_socket_pipe() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return pnl::unexpected(os_error("create a pipe for the child"));
    }
    ::shutdown(fds[0], SHUT_WR);
    ::shutdown(fds[1], SHUT_RD);
    return PipeFds{host::UniqueFd(fds[0]), host::UniqueFd(fds[1])};
}

// The report of a failed exec needs no socket: a plain pipe.
Result<PipeFds> make_report_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return pnl::unexpected(os_error("create a pipe for the child"));
    return PipeFds{host::UniqueFd(fds[0]), host::UniqueFd(fds[1])};
}

[[noreturn]] void report_and_exit(int report, FailedStep step) {
    const Report r{static_cast<int>(step), errno};
    (void)!::write(report, &r, sizeof r);
    ::_exit(127);
}

// Everything the child needs, prepared before it is started.
struct ExecArgs {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* cwd;
    pid_t parent;
    int in, out, err, report;
};

// The child runs in the starter's memory until it execs (see start_child):
// only async-signal-safe calls, nothing written but its own stack.
[[noreturn]] void exec_child(const ExecArgs& a) {
    // A handler of the starter's would run in the starter's memory: every
    // signal it handles goes back to the default before any is let in.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current {};
        if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &current) != 0) continue;
        if (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN) ::signal(sig, SIG_DFL);
    }
    const char* program = a.program;
    const int in = a.in, out = a.out, err = a.err, report = a.report;
    ::setsid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The starter ended before the line above took effect.
    if (::getppid() != a.parent) ::_exit(127);
    // dup2 leaves the new descriptors open across exec; every other one of
    // ours is close-on-exec.
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) report_and_exit(report, FailedStep::exec);
    // The starter ignores SIGPIPE (a closed pipe is a write error there);
    // the child gets the default dispositions and an empty signal mask.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::chdir(a.cwd) != 0) report_and_exit(report, FailedStep::directory);
    ::execve(program, a.argv, a.envp);
    report_and_exit(report, FailedStep::exec);
}

int exec_child_entry(void* args) { exec_child(*static_cast<const ExecArgs*>(args)); }

// The child's stack until it execs: it never returns into the starter's
// frames, and the starter waits (CLONE_VFORK) until it has exec'd or ended.
constexpr std::size_t kExecStackBytes = 64 * 1024;

// Like posix_spawn: the child shares the starter's memory and the starter
// is held until the exec, so nothing is copied (a fork of the runner, page
// tables and all, cost a millisecond of every start). Every signal is
// blocked meanwhile; the child lets them in just before its exec.
pid_t start_exec_child(const ExecArgs& args) {
    const auto stack = std::make_unique_for_overwrite<std::byte[]>(kExecStackBytes);
    const auto top = reinterpret_cast<std::uintptr_t>(stack.get() + kExecStackBytes) & ~std::uintptr_t{15};
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::clone(exec_child_entry, reinterpret_cast<void*>(top), CLONE_VM | CLONE_VFORK | SIGCHLD,
                              const_cast<ExecArgs*>(&args));
    const int clone_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = clone_error;
    return pid;
}

}  // namespace

Result<void> restrict_own_default_dacl() { return {}; }

Result<Child> start_child(const ChildStart& start) {
    auto program = host::to_host_path(start.program);
    if (!program) return pnl::unexpected(std::move(program.error()).context("start " + start.program));
    auto cwd = host::to_host_path(start.cwd);
    if (!cwd) return pnl::unexpected(Error::from_os("start " + start.program + ": working directory " + start.cwd, kErrorDirectory));

    std::vector<std::string> args = split_command_line_portable(start.command_line);
    // The child is a program of this machine: it reaches the disk by host
    // paths. An argument that is a whole path on a mapped drive (a script to
    // run, say) is handed over as the host path it names; everything else is
    // passed as it stands.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool drive_path = arg.size() >= 3 && std::isalpha(static_cast<unsigned char>(arg[0])) != 0 &&
                                arg[1] == ':' && (arg[2] == '\\' || arg[2] == '/');
        if (!drive_path) continue;
        if (auto host_path = host::to_host_path(arg)) args[i] = *host_path;
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (const auto& [k, v] : start.env) env.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    TRY_ASSIGN(PipeFds in, make_socket_pipe());
    TRY_ASSIGN(PipeFds out, make_socket_pipe());
    TRY_ASSIGN(PipeFds err, make_socket_pipe());
    TRY_ASSIGN(PipeFds report, make_report_pipe());

    const ExecArgs exec{program->c_str(), argv.data(), envp.data(), cwd->c_str(), ::getpid(), in.read.get(),
                        out.write.get(), err.write.get(), report.write.get()};
    const pid_t pid = start_exec_child(exec);
    if (pid < 0) return pnl::unexpected(os_error("start", start.program));
    Child child;
    child.process_ = Process::adopt(pid, static_cast<std::uint32_t>(pid));
    report.write.reset();
    in.read.reset();
    out.write.reset();
    err.write.reset();

    Report r;
    ssize_t got;
    do {
        got = ::read(report.read.get(), &r, sizeof r);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof r)) {
        (void)child.process_.wait_for(std::chrono::milliseconds(1000));
        const std::uint32_t code = r.step == static_cast<int>(FailedStep::directory) && (r.err == ENOENT || r.err == ENOTDIR)
                                       ? kErrorDirectory
                                       : host::windows_code_from_errno(r.err);
        const std::string what = r.step == static_cast<int>(FailedStep::directory) ? "start " + start.program + ": working directory " + start.cwd
                                                                         : "start " + start.program;
        return pnl::unexpected(Error::from_os(what, code));
    }
    child.stdin_pipe = Pipe::adopt(in.write.release());
    child.stdout_pipe = Pipe::adopt(out.read.release());
    child.stderr_pipe = Pipe::adopt(err.read.release());
    return child;
}

Result<void> Child::terminate(std::uint32_t exit_code) {
    if (!process_.valid()) return {};
    if (!terminated_with_) terminated_with_ = exit_code;
    // The child leads its own process group; the whole group goes.
    if (::kill(-static_cast<pid_t>(process_.id()), SIGKILL) != 0) {
        const LastError failure;
        if (failure.native() != ESRCH) return pnl::unexpected(failure.error("terminate child process group"));
    }
    return process_.terminate(exit_code);
}

Result<std::optional<std::uint32_t>> Child::wait_for(std::chrono::milliseconds limit) {
    TRY_ASSIGN(std::optional<std::uint32_t> code, process_.wait_for(limit));
    // SIGKILL reads as 137; the code terminate was given is what Windows
    // would report.
    if (code && terminated_with_ && *code == 128 + SIGKILL) return terminated_with_;
    return code;
}

}  // namespace pnl::os
