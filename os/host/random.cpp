/*
 * Fills a caller's buffer entirely with bytes from the kernel's getrandom, retrying interrupts.
 */
#include <sys/random.h>

#include <cerrno>

#include "os/host/errno.hpp"
#include "os/random.hpp"

namespace pnl::os {

Result<void> fill_random(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        const ssize_t n = ::getrandom(out.data(), out.size(), 0);
        if (n < 0) {
            const int code = errno;
            if (code == EINTR) continue;
            return pnl::unexpected(LastError(code).error("read the system's entropy source"));
        }
        // getrandom may return fewer bytes than asked, so the rest is requested on the next pass.
        out = out.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace pnl::os
