// Runner frames: a byte stream read frame by frame, and the input taken as one
// frame body. Whatever decodes must survive re-encoding unchanged, and the two
// ways of reading a stream (read_frame, and read_frame_body followed by
// decode_framed_message) must agree frame for frame.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "fuzz_support.hpp"
#include "protocol/ipc_framed.hpp"

namespace {

using namespace pnl;
using namespace pnl::protocol;

// Stream data travels as canonical base64: what decodes encodes back to the
// same text, so no two texts stand for the same bytes.
void check_stream_data(const std::string& data_b64) {
    auto bytes = decode_bytes(data_b64);
    if (bytes) FUZZ_CHECK(encode_bytes(*bytes) == data_b64);
}

void check_message(const FramedMessage& message) {
    (void)debug_string(message.message);
    if (const auto* out = std::get_if<OutputPayload>(&message.message)) check_stream_data(out->data_b64);
    if (const auto* in = std::get_if<StdinPayload>(&message.message)) check_stream_data(in->data_b64);

    // Everything decoded came from valid JSON text, so it can be written.
    auto body = encode_framed_message(message);
    FUZZ_CHECK(body.has_value());
    auto again = decode_framed_message(*body);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == message);
    auto body_again = encode_framed_message(*again);
    FUZZ_CHECK(body_again.has_value() && *body_again == *body);

    // The frame writer and the frame reader agree with the body codec.
    fuzz::StringWriter writer;
    FUZZ_CHECK(write_frame(writer, message).has_value());
    FUZZ_CHECK(writer.bytes().size() == kFramePrefixBytes + body->size());
    FUZZ_CHECK(writer.bytes().compare(kFramePrefixBytes, std::string::npos, *body) == 0);
    fuzz::ChunkedReader reader(writer.bytes(), 5);
    auto read_back = read_frame(reader);
    FUZZ_CHECK(read_back.has_value() && read_back->has_value() && **read_back == message);
    auto end = read_frame(reader);
    FUZZ_CHECK(end.has_value() && !end->has_value());
}

constexpr int kMaxFramesPerInput = 64;

void read_stream(std::string_view bytes) {
    fuzz::ChunkedReader whole(bytes, 0);
    fuzz::ChunkedReader split(bytes, 3);
    std::size_t offset = 0;
    for (int i = 0; i < kMaxFramesPerInput; ++i) {
        // A large length with little behind it only makes both readers
        // allocate megabytes before the same end-of-stream error; the small
        // ones cover that path at a fraction of the cost.
        if (fuzz::declares_large_missing_body(bytes.substr(offset))) return;
        auto framed = read_frame(whole);
        auto body = read_frame_body(split);
        if (!body) {
            FUZZ_CHECK(!framed.has_value());
            FUZZ_CHECK(framed.error().display_chain() == body.error().display_chain());
            return;
        }
        if (!body->has_value()) {
            FUZZ_CHECK(framed.has_value() && !framed->has_value());
            return;
        }
        auto decoded = decode_framed_message(**body);
        if (!decoded) {
            FUZZ_CHECK(!framed.has_value());
            FUZZ_CHECK(framed.error().display_chain() == decoded.error().display_chain());
            return;
        }
        FUZZ_CHECK(framed.has_value() && framed->has_value() && **framed == *decoded);
        offset += kFramePrefixBytes + (*body)->size();
        check_message(*decoded);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::as_text(data, size);
    if (auto message = decode_framed_message(bytes)) check_message(*message);
    read_stream(bytes);
    return 0;
}
