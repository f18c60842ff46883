/*
 * Gives no memory advice on Windows, so advise_filled_buffer does nothing.
 */
#include "os/memory.hpp"

namespace pnl::os {

void advise_filled_buffer(void*, std::size_t) noexcept {}

}  // namespace pnl::os
