/*
 * Captures a Win32 error code, taken from GetLastError or from a saved value, and turns it into an
 * Error carrying a message.
 */
#include "os/os_error.hpp"
#include "os/win32/windows.hpp"

namespace pnl::os {

LastError::LastError() noexcept : LastError(static_cast<int>(::GetLastError())) {}

LastError::LastError(int saved) noexcept : code_(static_cast<std::uint32_t>(saved)), native_(saved) {}

Error LastError::with_message(std::string message) const { return Error::from_os(message, code_); }

}  // namespace pnl::os
