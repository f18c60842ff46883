/*
 * Reports this process's id as a 32-bit unsigned number.
 */
#include "os/process_id.hpp"
#include "os/win32/windows.hpp"

namespace pnl::os {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

}  // namespace pnl::os
