// Request reading, decoding and validation on arbitrary standard input. Any
// input must end in a value or an error, never a crash, a leak or a hang.
// Whatever the reader accepts, its two ways of reading agree: the compact
// text written from the checked text in place equals the one written from
// its tree, and the text matches its tree.
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <span>
#include <string_view>

#include "request/request_line.hpp"
#include "request/validate.hpp"
#include "common/json_value.hpp"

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
    auto line = pnl::request::first_line(input);
    if (!line) return 0;
    if (const auto value = pnl::json::check(*line)) {
        const pnl::json::Value tree = pnl::json::to_value(*value);
        if (pnl::json::dump_compact(*value) != pnl::json::dump_compact(tree)) std::abort();
        if (!pnl::json::matches(*value, tree)) std::abort();
    }
    auto request = pnl::request::decode_request(*line);
    if (!request) return 0;
    if (pnl::request::validate(*request)) (void)request->environment();
    return 0;
}
