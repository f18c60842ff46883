// The host layer speaks Windows error numbers (see os/os_error.hpp); this is
// the one place where an errno becomes one.
#pragma once

#include <cstdint>
#include <string_view>

#include "os/os_error.hpp"

namespace pnl::os::host {

// The number Windows reports for the same failure, so that a diagnostic line
// reads alike on both platforms. An errno with no Windows counterpart becomes
// ERROR_GEN_FAILURE (31), and its own value is kept in the message.
[[nodiscard]] std::uint32_t windows_code_from_errno(int err) noexcept;

// Windows tells a missing last component (ERROR_FILE_NOT_FOUND) from a
// missing folder on the way (ERROR_PATH_NOT_FOUND); errno says ENOENT for
// both. Given the failure of a call on `host_path`, already taken, this
// looks at the folder the path is in and reports what Windows would.
[[nodiscard]] LastError path_failure(const LastError& failure, std::string_view host_path);

}  // namespace pnl::os::host
