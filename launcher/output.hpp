// The child's output on its way to the launcher's own standard streams.
//
// The event loop never waits for the desktop application to read: it puts
// each chunk into a short queue without waiting, and one pump thread writes
// the queue out. While the queue is full the loop takes no more output (the
// child is slowed down, nothing is lost); a queue that stays full without
// the pump taking anything means the desktop application has stopped
// reading, and ends the session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/channel.hpp"
#include "common/error.hpp"

namespace pnl::launcher {

inline constexpr std::size_t kMaxOutputChunk = 65'536;
inline constexpr std::size_t kOutputQueueChunks = 32;

inline constexpr std::string_view kHostOutputLimit = "B_LAUNCH_HOST_OUTPUT_LIMIT";
inline constexpr std::string_view kHostOutputBackpressure = "B_LAUNCH_HOST_OUTPUT_BACKPRESSURE";

struct Chunk {
    std::string bytes;
    bool is_stderr = false;
};

using OutputQueue = Fifo<Chunk>;

[[nodiscard]] Result<void> enqueue(OutputQueue::Sender& queue, bool is_stderr, std::string bytes);

// Writes and flushes one stream's bytes.
using StreamWriter = std::function<Result<void>(std::string_view bytes)>;

// Lets the session stop the pump between two writes, so that nothing of the
// child's can follow the launcher's own last line on standard error. Only
// standard error is guarded: a write of standard output that nobody reads
// may block for ever, and must not keep the line from being written.
class OutputGate {
public:
    // Writes unless the gate is closed; nullopt (nothing written) once it is.
    [[nodiscard]] std::optional<Result<void>> pass(bool is_stderr, const StreamWriter& write, std::string_view bytes);
    // Closes the gate: once this returns, no write of standard error by the
    // pump is under way or will start. A write under way is waited for, at
    // most `limit` (one that blocks that long would block the line as well).
    void close(std::chrono::milliseconds limit);

private:
    std::timed_mutex err_;
    std::atomic<bool> closed_{false};
};

// Writes every chunk to its stream, in order, until the queue is closed and
// empty, or until `gate` (if given) closes; the first failed write ends it
// with that failure. `taken` is called each time a chunk leaves the queue,
// before it is written.
[[nodiscard]] Result<void> pump(OutputQueue::Receiver queue, const StreamWriter& out, const StreamWriter& err,
                                const std::function<void()>& taken = {}, OutputGate* gate = nullptr);

}  // namespace pnl::launcher
