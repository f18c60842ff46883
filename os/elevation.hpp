// Elevation: whether this process runs with administrative rights, and
// running a program with them through the shell's "runas" verb, which shows
// the user the elevation prompt.
//
// Host layer: the machine record "elevation" in the machine folder (one word
// a line, "#" starts a comment) stands for the state of the machine's user:
// "elevated" makes is_elevated() true, "declines-prompt" makes every runas
// fail with ERROR_CANCELLED as a declined prompt does. Without the record (or
// without a machine) the process is not elevated and the prompt is accepted;
// the program then runs as the current user, since the host layer has no
// rights to raise.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.hpp"
#include "os/win32_errors.hpp"

namespace pnl::os {

// Membership of the current thread's effective token in BUILTIN\Administrators
// (AllocateAndInitializeSid, CheckTokenMembership with a null token, FreeSid).
// Errors: "AllocateAndInitializeSid failed: {code}", "CheckTokenMembership
// failed: {code}", with the code also attached.
[[nodiscard]] Result<bool> is_elevated();

// ShellExecuteExW with the verb "runas", SEE_MASK_NOCLOSEPROCESS |
// SEE_MASK_NOASYNC, SW_HIDE, no window and no directory: starts `program`
// with `parameters` (one command-line text, already quoted) and waits for
// it without a time limit. Its exit code, 1 when it cannot be read. A call
// that fails or yields no process is the error "ShellExecuteExW" with
// GetLastError (kErrorCancelled for a declined prompt).
[[nodiscard]] Result<std::uint32_t> run_elevated_and_wait(std::string_view program, std::string_view parameters);

}  // namespace pnl::os
