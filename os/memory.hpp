// Hints about how the process uses its memory.
#pragma once

#include <cstddef>

namespace pnl::os {

// Tells the system that a large buffer will be filled from its start, so
// that it may back it with large pages: each first touch of a page costs a
// trap into the kernel, and the request line alone fills up to 8 MiB of
// them. Only the whole pages inside [data, data + size) are advised, and
// the advice changes nothing but how the memory is backed, so a failure is
// of no consequence and is not reported. Natively this is Linux's
// transparent huge pages; Windows gives large pages only to a process
// holding a privilege that the launcher has no business holding, so there
// it does nothing.
void advise_filled_buffer(void* data, std::size_t size) noexcept;

}  // namespace pnl::os
