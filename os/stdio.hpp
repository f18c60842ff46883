// The standard streams. Standard input is read through one process-wide
// buffer: the request line is taken from it in blocks, and whatever followed
// the line stays buffered for the next reader, the child's input relay.
#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <string_view>

#include "common/error.hpp"

namespace pnl::os {

// A byte stream read through a buffer that the reader can look into.
class BufferedInput {
public:
    virtual ~BufferedInput() = default;
    // The buffered bytes, refilled by one read of the stream when empty. An
    // empty span means end of input.
    [[nodiscard]] virtual Result<std::span<const char>> fill_buf() = 0;
    virtual void consume(std::size_t n) = 0;
};

// Exclusive use of standard input for as long as it lives.
class StdinLock final : public BufferedInput {
public:
    StdinLock(StdinLock&&) = default;
    StdinLock& operator=(StdinLock&&) = default;

    [[nodiscard]] Result<std::span<const char>> fill_buf() override;
    void consume(std::size_t n) override;
    // Buffered bytes first, else one read of the stream; 0 means end of input.
    [[nodiscard]] Result<std::size_t> read(std::span<char> out);

private:
    friend StdinLock lock_stdin();
    explicit StdinLock(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
    std::unique_lock<std::mutex> lock_;
};

[[nodiscard]] StdinLock lock_stdin();

enum class StdStream { out, err };

// Holds the stream's process-wide lock for one write-all call. A stream that
// the process was started without swallows what is written to it.
[[nodiscard]] Result<void> write_all(StdStream stream, std::string_view bytes);
[[nodiscard]] std::unique_lock<std::mutex> lock_stream(StdStream stream);
// Same as write_all for a caller that already holds the stream's lock.
[[nodiscard]] Result<void> write_all_locked(StdStream stream, std::string_view bytes);

// One raw read of standard input into `out`, without the buffer: 0 at end of
// input (also when the process has no standard input at all).
[[nodiscard]] Result<std::size_t> read_stdin_raw(std::span<char> out);
// One write-all of the stream without its lock.
[[nodiscard]] Result<void> write_all_raw(StdStream stream, std::string_view bytes);

}  // namespace pnl::os
