// The child's output on its way to the launcher's own standard streams.
//
// The event loop never waits for the desktop application to read: it puts
// each chunk into a short queue without waiting, and one pump thread writes
// the queue out. While the queue is full the loop takes no more output (the
// child is slowed down, nothing is lost); a queue that stays full without
// the pump taking anything means the desktop application has stopped
// reading, and ends the session.
#pragma once

#include <cstddef>
#include <functional>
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

// Writes every chunk to its stream, in order, until the queue is closed and
// empty; the first failed write ends it with that failure. `taken` is called
// each time a chunk leaves the queue, before it is written.
[[nodiscard]] Result<void> pump(OutputQueue::Receiver queue, const StreamWriter& out, const StreamWriter& err,
                                const std::function<void()>& taken = {});

}  // namespace pnl::launcher
