// The running process's id, as a pipe peer reports it.
#pragma once

#include <cstdint>

namespace pnl::os {

[[nodiscard]] std::uint32_t current_process_id();

}  // namespace pnl::os
