// The running process: its arguments, its own executable, its exit; and
// other programs started from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace pnl::os {

// Puts the process into the state the program expects before it does
// anything else (natively: a closed pipe is a write error, not a signal).
void prepare_process();

// The arguments after the program name, as UTF-8. `argv` is what main
// received; Windows reads its own UTF-16 command line instead.
[[nodiscard]] std::vector<std::string> arguments(int argc, char** argv);

// The full path of the running executable, as Windows path text.
[[nodiscard]] Result<std::string> current_exe_path();

// Ends the process at once, without running destructors, so that a thread
// still blocked in a write cannot hold the exit up.
[[noreturn]] void exit_now(int code);

// ---- Other programs -----------------------------------------------------------

// CreateProcessW's creation flag for a console program that gets no console
// window.
inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;

// A program to start: its path (Windows path text), the arguments after its
// name, and the process-creation flags.
struct Command {
    std::string program;
    std::vector<std::string> args;
    std::uint32_t creation_flags = 0;
    // Changes to the inherited environment: the names removed (compared as
    // Windows compares them, ignoring case), then the variables set.
    std::vector<std::string> env_removed;
    std::vector<std::pair<std::string, std::string>> env_set;
};

// Starts the command with its three standard streams on the null device, the
// launcher's environment with the command's changes and the launcher's
// working directory, and waits for it to end; its exit code. The child
// inherits the null device's handle and nothing else. Windows: CreateProcessW
// with the program as the application name, a command line quoted for
// CommandLineToArgvW, the command's flags, and the null device as the only
// entry of an explicit handle list (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), so
// that no other inheritable handle of this process reaches the child. The
// host layer closes every descriptor above the three streams in the child. The
// host layer starts the program as a POSIX process; it has no console
// windows, so the flags change nothing there (a program ended by a signal
// exits with 128 and the signal's number, as a shell reports it).
[[nodiscard]] Result<std::uint32_t> run_command(const Command& command);


// ---- A started process that this one owns -----------------------------------

// The owner of another process: its handle on Windows, its process id in the
// host layer (where the process is reaped by the wait that sees it end).
// Dropping it closes the handle and leaves the process running.
class Process {
public:
    Process() = default;
    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;
    ~Process();

    [[nodiscard]] bool valid() const;
    [[nodiscard]] std::uint32_t id() const { return id_; }
    // TerminateProcess with this exit code (the host layer sends SIGKILL).
    // A process that has already ended is not an error.
    [[nodiscard]] Result<void> terminate(std::uint32_t exit_code);
    // Its exit code once it has ended within `limit` (zero: just look), or
    // nullopt while it still runs.
    [[nodiscard]] Result<std::optional<std::uint32_t>> wait_for(std::chrono::milliseconds limit);

    // Takes ownership: a Windows process HANDLE, or a host process id.
    [[nodiscard]] static Process adopt(std::intptr_t raw, std::uint32_t id);
    [[nodiscard]] std::intptr_t native() const { return raw_; }

private:
    std::intptr_t raw_ = -1;
    std::uint32_t id_ = 0;
    std::optional<std::uint32_t> exit_code_;
};

// CREATE_SUSPENDED: the child's first thread waits until it is resumed.
inline constexpr std::uint32_t kCreateSuspended = 0x00000004;

// Starts the command as run_command does, but suspended (CREATE_SUSPENDED
// added to its flags), duplicates each handle into the child (same access,
// not inheritable) so that the objects live as long as it runs, then resumes
// it (NtResumeProcess). If a step fails the child is terminated and waited
// for, and the step's error returned. The host layer has no handles to hand
// over: it starts the program when `handles` is empty and refuses otherwise.
[[nodiscard]] Result<Process> spawn_with_retained_handles(const Command& command,
                                                          std::span<const std::intptr_t> handles);

// CreateProcessWithLogonW's logon flag that loads the account's profile.
inline constexpr std::uint32_t kLogonWithProfile = 0x1;
// CreateProcessW's flag for a UTF-16 environment block.
inline constexpr std::uint32_t kCreateUnicodeEnvironment = 0x00000400;

// A program started as another local account. The password is only passed
// on to the logon; it is never part of an error.
struct LogonStart {
    std::string username;
    std::string domain = ".";
    std::string password;
    std::string application;   // Windows path text
    std::string command_line;  // the whole line, program first, quoted
    std::string cwd;           // Windows path text
    std::uint32_t logon_flags = 0;
    std::uint32_t creation_flags = 0;
};

// CreateProcessWithLogonW with no environment block (the account's own),
// STARTF_FORCEOFFFEEDBACK and no desktop named, with the error mode set to
// fail critical errors without dialogs around the call. The thread handle is
// closed; the process is returned. A failure carries GetLastError.
//
// The host layer, and the Windows test build (Wine has no logon): the
// account must be in the machine's account records, enabled, with a password
// whose verifier matches (else ERROR_LOGON_FAILURE 1326, or
// ERROR_ACCOUNT_DISABLED 1331); the program then runs as the current user
// with the launcher's environment and its standard streams on the null
// device.
[[nodiscard]] Result<Process> start_with_logon(const LogonStart& start);

}  // namespace pnl::os
