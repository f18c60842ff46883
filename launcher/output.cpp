#include "launcher/output.hpp"

namespace pnl::launcher {

Result<void> enqueue(OutputQueue::Sender& queue, bool is_stderr, std::string bytes) {
    if (bytes.size() > kMaxOutputChunk) return fail(Code{kHostOutputLimit});
    if (queue.try_send(Chunk{std::move(bytes), is_stderr}) != SendStatus::sent) {
        return fail(Code{kHostOutputBackpressure});
    }
    return {};
}

Result<void> pump(OutputQueue::Receiver queue, const StreamWriter& out, const StreamWriter& err,
                  const std::function<void()>& taken) {
    for (;;) {
        auto chunk = queue.recv();
        if (!chunk) return {};
        if (taken) taken();
        TRY((chunk->is_stderr ? err : out)(chunk->bytes));
    }
}

}  // namespace pnl::launcher
