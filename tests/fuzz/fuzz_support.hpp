// Pieces the fuzz targets share: streams over the fuzzer's bytes, and the
// check that stops a run with a message when a property fails.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "protocol/ipc_framed.hpp"

namespace pnl::fuzz {

// Aborting keeps the input: libFuzzer writes it out as a crash.
[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
    std::abort();
}

#define FUZZ_CHECK(cond) \
    do { \
        if (!(cond)) ::pnl::fuzz::property_failed(#cond, __FILE__, __LINE__); \
    } while (0)

// Hands the bytes out in pieces of uneven size, as a pipe might, so that the
// readers' loops over short reads are exercised too. `stride` varies the cut.
class ChunkedReader final : public protocol::ByteReader {
public:
    ChunkedReader(std::string_view data, std::size_t stride) : data_(data), stride_(stride) {}
    Result<std::size_t> read(std::span<char> out) override {
        const std::size_t n = std::min({out.size(), data_.size(), 1 + (data_.size() + stride_) % 7});
        std::copy_n(data_.data(), n, out.data());
        data_.remove_prefix(n);
        return n;
    }

private:
    std::string_view data_;
    std::size_t stride_;
};

class StringWriter final : public protocol::ByteWriter {
public:
    Result<void> write_all(std::string_view bytes) override {
        bytes_.append(bytes);
        return {};
    }
    Result<void> flush() override { return {}; }
    [[nodiscard]] const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

// Whether the stream starts with a length prefix above 64 KiB (and within
// the frame limit) whose body the stream does not hold.
inline bool declares_large_missing_body(std::string_view stream) {
    if (stream.size() < protocol::kFramePrefixBytes) return false;
    std::size_t length = 0;
    for (std::size_t i = 0; i < protocol::kFramePrefixBytes; ++i) {
        length |= static_cast<std::size_t>(static_cast<unsigned char>(stream[i])) << (8 * i);
    }
    return length > 64 * 1024 && length <= protocol::kMaxFrameBody &&
           length > stream.size() - protocol::kFramePrefixBytes;
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace pnl::fuzz
