/*
 * Asks the kernel, on a best-effort basis, to back the whole pages inside a filled buffer with
 * huge pages.
 */
#include "os/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace pnl::os {

void advise_filled_buffer(void* data, std::size_t size) noexcept {
    const long page_size = sysconf(_SC_PAGESIZE);
    if (page_size <= 0 || data == nullptr) return;
    const auto page = static_cast<std::uintptr_t>(page_size);
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    if (size > UINTPTR_MAX - begin) return;
    // Example with 4096-byte pages: begin 5000 and size 10000 give first 8192 and last 12288, so
    // one page is advised.
    const std::uintptr_t first = (begin + page - 1) / page * page;
    const std::uintptr_t last = (begin + size) / page * page;
    if (last <= first) return;
    (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace pnl::os
