// Byte streams over memory for the framing tests: a reader that hands out
// fixed bytes at most `chunk` at a time (as a pipe may), a writer that keeps
// what it was given and counts its calls, and the length prefix of a frame.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "protocol/ipc_framed.hpp"

namespace pnl::test {

class MemoryReader final : public protocol::ByteReader {
public:
    explicit MemoryReader(std::string bytes, std::size_t chunk = SIZE_MAX) : bytes_(std::move(bytes)), chunk_(chunk) {}
    Result<std::size_t> read(std::span<char> out) override {
        const std::size_t n = std::min({out.size(), bytes_.size() - pos_, chunk_});
        std::copy_n(bytes_.data() + pos_, n, out.data());
        pos_ += n;
        return n;
    }
    [[nodiscard]] std::size_t consumed() const { return pos_; }

private:
    std::string bytes_;
    std::size_t chunk_;
    std::size_t pos_ = 0;
};

class MemoryWriter final : public protocol::ByteWriter {
public:
    Result<void> write_all(std::string_view bytes) override {
        bytes_ += bytes;
        ++writes;
        return {};
    }
    Result<void> flush() override {
        ++flushes;
        return {};
    }
    std::string bytes_;
    int writes = 0;
    int flushes = 0;
};

// The four-byte little-endian length prefix of a frame of n bytes.
inline std::string frame_prefix(std::uint32_t n) {
    std::string p(4, '\0');
    for (int i = 0; i < 4; ++i) p[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return p;
}

inline std::string frame_of(std::string_view body) {
    return frame_prefix(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

}  // namespace pnl::test
