/*
 * Reports this process's id from getpid, narrowed to 32 bits.
 */
#include <unistd.h>

#include "os/process_id.hpp"

namespace pnl::os {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace pnl::os
