// The running process: its arguments, its own executable, its exit.
#pragma once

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

}  // namespace pnl::os
