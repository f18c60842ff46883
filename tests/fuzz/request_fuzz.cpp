// Request reading, decoding and validation on arbitrary standard input. Any
// input must end in a value or an error, never a crash, a leak or a hang.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "launcher/input.hpp"

namespace {

// Hands the input out in small uneven pieces, as a pipe might.
class FuzzInput final : public pnl::os::BufferedInput {
public:
    explicit FuzzInput(std::string_view data) : data_(data) {}
    pnl::Result<std::span<const char>> fill_buf() override {
        const std::size_t n = std::min<std::size_t>(data_.size(), 1 + data_.size() % 61);
        return std::span<const char>(data_.data(), n);
    }
    void consume(std::size_t n) override { data_.remove_prefix(std::min(n, data_.size())); }

private:
    std::string_view data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(std::string_view(reinterpret_cast<const char*>(data), size));
    auto line = pnl::launcher::first_line(input);
    if (!line) return 0;
    auto request = pnl::launcher::decode_request(*line);
    if (!request) return 0;
    (void)pnl::launcher::validate(*request);
    return 0;
}
