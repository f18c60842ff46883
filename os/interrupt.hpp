// The console interrupt (Ctrl+C) as an event the program can wait for,
// instead of a default that ends the process on the spot.
#pragma once

#include <functional>

#include "common/error.hpp"

namespace pnl::os {

// From now on each interrupt calls `callback` on a thread of its own (never
// inside a signal handler), and the process is not ended by it. One callback
// for the process; a later call replaces it. Windows: a console control
// handler for CTRL_C_EVENT and CTRL_BREAK_EVENT. Host layer: SIGINT.
[[nodiscard]] Result<void> on_interrupt(std::function<void()> callback);

}  // namespace pnl::os
