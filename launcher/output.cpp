/*
 * Carries the child's output from the event loop to the standard streams. `enqueue` adds a chunk
 * without waiting, `pump` writes queued chunks in order, and `OutputGate` lets the session stop
 * the pump's writes to standard error.
 */
#include "launcher/output.hpp"

namespace pnl::launcher {

Result<void> enqueue(OutputQueue::Sender& queue, bool is_stderr, std::string bytes) {
    if (bytes.size() > kMaxOutputChunk) return fail(Code{kHostOutputLimit});
    // Any status other than sent fails at once instead of waiting.
    if (queue.try_send(Chunk{std::move(bytes), is_stderr}) != SendStatus::sent) {
        return fail(Code{kHostOutputBackpressure});
    }
    return {};
}

std::optional<Result<void>> OutputGate::pass(bool is_stderr, const StreamWriter& write, std::string_view bytes) {
    if (!is_stderr) {
        if (closed_.load()) return std::nullopt;
        return write(bytes);
    }
    const std::lock_guard lock(err_);
    // The flag is checked again under the lock, so a write to standard error cannot start after
    // `close` has stored the flag and taken the lock.
    if (closed_.load()) return std::nullopt;
    return write(bytes);
}

void OutputGate::close(std::chrono::milliseconds limit) {
    closed_.store(true);
    // Taking the lock once waits out a write that is under way, for at most `limit`.
    if (err_.try_lock_for(limit)) err_.unlock();
}

Result<void> pump(OutputQueue::Receiver queue, const StreamWriter& out, const StreamWriter& err,
                  const std::function<void()>& taken, OutputGate* gate) {
    for (;;) {
        auto chunk = queue.recv();
        if (!chunk) return {};
        if (taken) taken();
        const StreamWriter& write = chunk->is_stderr ? err : out;
        if (gate == nullptr) {
            TRY(write(chunk->bytes));
            continue;
        }
        auto written = gate->pass(chunk->is_stderr, write, chunk->bytes);
        if (!written) return {};
        TRY(std::move(*written));
    }
}

}  // namespace pnl::launcher
