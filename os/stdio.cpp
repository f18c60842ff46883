// The portable half of the standard streams: the shared input buffer and the
// stream locks. The raw reads and writes live in host/ and win32/.
#include "os/stdio.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace pnl::os {
namespace {

constexpr std::size_t kStdinBufferSize = 64 * 1024;

struct StdinState {
    std::mutex mutex;
    std::array<char, kStdinBufferSize> buffer;
    std::size_t begin = 0;
    std::size_t end = 0;
};

StdinState& stdin_state() {
    static StdinState* state = new StdinState;  // never destroyed: readers may outlive main
    return *state;
}

std::mutex& stream_mutex(StdStream stream) {
    static std::mutex* out = new std::mutex;
    static std::mutex* err = new std::mutex;
    return stream == StdStream::out ? *out : *err;
}

}  // namespace

StdinLock lock_stdin() { return StdinLock(std::unique_lock(stdin_state().mutex)); }

Result<std::span<const char>> StdinLock::fill_buf() {
    auto& s = stdin_state();
    if (s.begin == s.end) {
        TRY_ASSIGN(const std::size_t n, read_stdin_raw(s.buffer));
        s.begin = 0;
        s.end = n;
    }
    return std::span<const char>(s.buffer.data() + s.begin, s.end - s.begin);
}

void StdinLock::consume(std::size_t n) {
    auto& s = stdin_state();
    s.begin += std::min(n, s.end - s.begin);
}

Result<std::size_t> StdinLock::read(std::span<char> out) {
    auto& s = stdin_state();
    // A large read with nothing buffered goes straight to the stream.
    if (s.begin == s.end && out.size() >= s.buffer.size()) return read_stdin_raw(out);
    TRY_ASSIGN(const auto available, fill_buf());
    const std::size_t n = std::min(available.size(), out.size());
    if (n > 0) std::memcpy(out.data(), available.data(), n);
    consume(n);
    return n;
}

std::unique_lock<std::mutex> lock_stream(StdStream stream) { return std::unique_lock(stream_mutex(stream)); }

Result<void> write_all_locked(StdStream stream, std::string_view bytes) { return write_all_raw(stream, bytes); }

Result<void> write_all(StdStream stream, std::string_view bytes) {
    auto lock = lock_stream(stream);
    return write_all_raw(stream, bytes);
}

}  // namespace pnl::os
