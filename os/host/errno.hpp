// The host layer speaks Windows error numbers (see os/os_error.hpp); this is
// the one place where an errno becomes one.
#pragma once

#include <cstdint>

namespace pnl::os::host {

// The number Windows reports for the same failure, so that a diagnostic line
// reads alike on both platforms. An errno with no Windows counterpart becomes
// ERROR_GEN_FAILURE (31), and its own value is kept in the message.
[[nodiscard]] std::uint32_t windows_code_from_errno(int err) noexcept;

}  // namespace pnl::os::host
