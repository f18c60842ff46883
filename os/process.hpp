// The running process: its arguments, its own executable, its exit; and
// other programs started from it.
#pragma once

#include <cstdint>
#include <string>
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
};

// Starts the command with its three standard streams on the null device, the
// launcher's environment and working directory, and waits for it to end; its
// exit code. Windows: CreateProcessW with the program as the application name,
// a command line quoted for CommandLineToArgvW, and the command's flags. The
// host layer starts the program as a POSIX process; it has no console
// windows, so the flags change nothing there (a program ended by a signal
// exits with 128 and the signal's number, as a shell reports it).
[[nodiscard]] Result<std::uint32_t> run_command(const Command& command);

}  // namespace pnl::os
