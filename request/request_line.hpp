// The request line: the first line of the launcher's standard input, or of
// the file the inspector reads, bounded in length.
#pragma once

#include <cstddef>
#include <string>

#include "common/error.hpp"
#include "os/stdio.hpp"

namespace pnl::request {

// The longest request line, without its line feed.
inline constexpr std::size_t kMaxRequestLine = 8 * 1024 * 1024;

// The bytes of the first line of standard input, without its line feed. What
// follows the line feed stays in the shared input buffer.
[[nodiscard]] Result<std::string> first_line(os::BufferedInput& stdin_lock);

}  // namespace pnl::request
