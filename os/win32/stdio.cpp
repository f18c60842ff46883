/*
 * Raw reads of standard input and writes to standard output or error through the process's
 * standard handles. A missing handle, as when the process was started without that stream, is not
 * an error: reads report end of input and writes do nothing.
 */
#include "os/stdio.hpp"
#include "os/win32/windows.hpp"

#include <algorithm>
#include <limits>

namespace pnl::os {
namespace {

bool missing(HANDLE h) { return h == nullptr || h == INVALID_HANDLE_VALUE; }

}  // namespace

Result<std::size_t> read_stdin_raw(std::span<char> out) {
    const HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
    if (missing(h)) return 0;  // started without standard input
    DWORD got = 0;
    // ReadFile takes a DWORD count, so a span longer than DWORD's maximum is cut to it, and the
    // result is then a short count.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size(), std::numeric_limits<DWORD>::max()));
    if (!::ReadFile(h, out.data(), want, &got, nullptr)) {
        const LastError failure;
        // The writer closing its end of a pipe is the end of input, not a failure.
        if (failure.code() == kErrorBrokenPipe) return 0;
        return pnl::unexpected(failure.error("read standard input"));
    }
    return static_cast<std::size_t>(got);
}

Result<void> write_all_raw(StdStream stream, std::string_view bytes) {
    const HANDLE h = ::GetStdHandle(stream == StdStream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (missing(h)) return {};  // started without this stream
    while (!bytes.empty()) {
        DWORD written = 0;
        // Each call asks for at most 1u << 30 bytes, which is 1 GiB, so a 3 GiB view takes at
        // least three calls.
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!::WriteFile(h, bytes.data(), want, &written, nullptr)) {
            return pnl::unexpected(os_error(stream == StdStream::out ? "write standard output" : "write standard error"));
        }
        // A partial write only moves the view past what was written, and the loop goes on with the
        // rest.
        bytes.remove_prefix(written);
    }
    return {};
}

}  // namespace pnl::os
