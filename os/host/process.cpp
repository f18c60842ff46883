#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <utility>

#include "os/account_records.hpp"
#include "common/ascii.hpp"
#include "os/command_line.hpp"

#include "os/host/errno.hpp"
#include "os/host/machine.hpp"
#include "os/os_error.hpp"
#include "os/process.hpp"

extern char** environ;

namespace pnl::os {

void prepare_process() { ::signal(SIGPIPE, SIG_IGN); }

std::vector<std::string> arguments(int argc, char** argv) {
    std::vector<std::string> out;
    for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
    return out;
}

Result<std::string> current_exe_path() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return pnl::unexpected(os_error("read the executable path"));
    const std::string host_path(buf, static_cast<std::size_t>(n));
    if (auto win = host::to_windows_path(host_path)) return *win;
    // The executable sits on no mapped drive: the machine has no path for it.
    return pnl::unexpected(Error::from_os("read the executable path: not on a mapped drive", kErrorFileNotFound));
}

void exit_now(int code) { std::_Exit(code); }

namespace {

// Starts the command (its streams on the null device) and returns its pid.
Result<pid_t> spawn_command(const Command& command) {
    TRY_ASSIGN(const std::string program, host::to_host_path(command.program));
    std::vector<std::string> args{program};
    args.insert(args.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (const int err = ::posix_spawn_file_actions_init(&actions); err != 0) {
        return pnl::unexpected(LastError(err).error("start " + command.program));
    }
    for (const int fd : {0, 1, 2}) {
        (void)::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    // The child inherits its three null streams and nothing else, as the
    // Windows start's explicit handle list has it: a descriptor some other
    // part of this process left inheritable (a pipe end, a pinned file) is
    // closed in the child whatever its close-on-exec flag says.
    if (const int err = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3); err != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return pnl::unexpected(Error::from_os("start " + command.program, host::windows_code_from_errno(err)));
    }
    // The child's environment: this one's, less what the command removes,
    // plus what it sets. Names compare as Windows compares them.
    std::vector<std::string> env_entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        const auto changed = [&](std::string_view other) { return ascii_iequal(name, other); };
        if (std::any_of(command.env_removed.begin(), command.env_removed.end(), changed)) continue;
        if (std::any_of(command.env_set.begin(), command.env_set.end(),
                        [&](const auto& set) { return changed(set.first); })) {
            continue;
        }
        env_entries.emplace_back(text);
    }
    for (const auto& [name, value] : command.env_set) env_entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env_entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int err = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        return pnl::unexpected(LastError(err).error("start " + command.program));
    }
    return pid;
}

}  // namespace

Result<std::uint32_t> run_command(const Command& command) {
    TRY_ASSIGN(const pid_t pid, spawn_command(command));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return pnl::unexpected(os_error("wait for", command.program));
    }
    if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
    return static_cast<std::uint32_t>(128 + WTERMSIG(status));
}

// A POSIX process has no handle table another process can copy into: the
// host layer starts the program only when nothing is to be retained, and
// says so otherwise rather than start a child that lacks what it was promised.
Result<Process> spawn_with_retained_handles(const Command& command, std::span<const std::intptr_t> handles) {
    if (!handles.empty()) {
        return fail("start " + command.program + ": the host layer cannot hand " + std::to_string(handles.size()) +
                    " retained handle(s) to a child");
    }
    TRY_ASSIGN(const pid_t pid, spawn_command(command));
    return Process::adopt(static_cast<std::intptr_t>(pid), static_cast<std::uint32_t>(pid));
}

}  // namespace pnl::os

// ---- A start as another account --------------------------------------------------

namespace pnl::os {

Result<Process> start_with_logon(const LogonStart& start) {
    TRY_ASSIGN(const auto records, machine_account_records());
    TRY(records_check_logon(records, start.username, start.password));
    TRY_ASSIGN(const std::string program, host::to_host_path(start.application));
    TRY_ASSIGN(const std::string cwd, host::to_host_path(start.cwd));
    TRY_ASSIGN(std::vector<std::string> args, command_line_to_argv(start.command_line));
    if (args.empty()) args.push_back(program);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // A new process group, so that nothing sent to the launcher's group (an
    // interrupt from the terminal) reaches the runner behind its back.
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    for (const int fd : {0, 1, 2}) {
        (void)::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    (void)::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = 0;
    const int err = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    if (err != 0) {
        return pnl::unexpected(LastError(err).error("CreateProcessWithLogonW failed"));
    }
    return Process::adopt(pid, static_cast<std::uint32_t>(pid));
}

}  // namespace pnl::os
