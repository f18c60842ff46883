#include "request/request_line.hpp"

#include <cstring>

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
        // memchr: a whole 8 MiB line is searched, and the library's
        // vectorised search is several times faster than a loop.
        const void* found = std::memchr(chunk.data(), '\n', chunk.size());
        const bool has_lf = found != nullptr;
        const std::size_t before_lf =
            has_lf ? static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data()) : chunk.size();
        if (line.size() + before_lf > kMaxRequestLine) {
            // The line is too long: take exactly the first byte past the limit,
            // as a byte-by-byte reader would have, and refuse it.
            const std::size_t n = kMaxRequestLine + 1 - line.size();
            line.append(chunk.data(), n);
            stdin_lock.consume(n);
            return fail("B_LAUNCH_REQUEST_LIMIT");
        }
        line.append(chunk.data(), before_lf);
        if (has_lf) {
            stdin_lock.consume(before_lf + 1);
            return line;
        }
        stdin_lock.consume(before_lf);
    }
}

}  // namespace pnl::request
