#include "request/request_line.hpp"

#include <algorithm>

#include "os/memory.hpp"

namespace pnl::request {

Result<std::string> first_line(os::BufferedInput& stdin_lock) {
    // Room for the longest line up front: address space only, since pages are
    // backed as the line fills them. A buffer that doubled as it grew would
    // copy the line and touch about twice its size on the way, which for a
    // large request cost more than decoding it.
    std::string line;
    line.reserve(kMaxRequestLine + 1);
    os::advise_filled_buffer(line.data(), line.capacity());
    for (;;) {
        TRY_ASSIGN(const std::span<const char> chunk, stdin_lock.fill_buf());
        if (chunk.empty()) return fail("B_LAUNCH_REQUEST_EOF");
        const auto lf = std::find(chunk.begin(), chunk.end(), '\n');
        const auto before_lf = static_cast<std::size_t>(lf - chunk.begin());
        if (line.size() + before_lf > kMaxRequestLine) {
            // The line is too long: take exactly the first byte past the limit,
            // as a byte-by-byte reader would have, and refuse it.
            const std::size_t n = kMaxRequestLine + 1 - line.size();
            line.append(chunk.data(), n);
            stdin_lock.consume(n);
            return fail("B_LAUNCH_REQUEST_LIMIT");
        }
        line.append(chunk.data(), before_lf);
        if (lf != chunk.end()) {
            stdin_lock.consume(before_lf + 1);
            return line;
        }
        stdin_lock.consume(before_lf);
    }
}

}  // namespace pnl::request
