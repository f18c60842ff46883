// The fast path for stream-data frames against the strict decoder, on
// arbitrary frame bodies. Whatever the fast path accepts, the strict decoder
// must accept and read the same way; what the writers write, the fast path
// must recognise; and the stream writer must write what the general writer
// writes. A violation aborts with a message naming the property.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/base64.hpp"
#include "protocol/frame_fast_path.hpp"

namespace {

using namespace pnl;
using namespace pnl::protocol;

[[noreturn]] void violated(const char* property) {
    std::fprintf(stderr, "fast path property violated: %s\n", property);
    std::abort();
}

void check(bool holds, const char* property) {
    if (!holds) violated(property);
}

// A ByteReader over one frame made of the input as its body.
class OneFrame final : public ByteReader {
public:
    explicit OneFrame(std::string_view body) {
        for (int i = 0; i < 4; ++i) bytes_ += static_cast<char>((body.size() >> (8 * i)) & 0xFF);
        bytes_ += body;
    }
    Result<std::size_t> read(std::span<char> out) override {
        // Uneven pieces, as a pipe may deliver them.
        const std::size_t n = std::min({out.size(), bytes_.size() - pos_, 1 + (pos_ * 7919) % 97});
        std::copy_n(bytes_.data() + pos_, n, out.data());
        pos_ += n;
        return n;
    }

private:
    std::string bytes_;
    std::size_t pos_ = 0;
};

std::optional<std::pair<std::string, DataKind>> data_of(const FramedMessage& message) {
    if (const auto* out = std::get_if<OutputPayload>(&message.message)) {
        return std::pair(out->data_b64, out->stream == OutputStream::out ? DataKind::child_stdout : DataKind::child_stderr);
    }
    if (const auto* in = std::get_if<StdinPayload>(&message.message)) return std::pair(in->data_b64, DataKind::child_stdin);
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto strict = decode_framed_message(body);

    // The message reader's fast path: nothing the strict decoder refuses,
    // and the same message for what it accepts.
    if (const auto fast = decode_compact_data_frame(body)) {
        check(strict.has_value(), "the fast path accepted a body that the strict decoder refuses");
        check(*fast == *strict, "the fast path read a body differently from the strict decoder");
    }

    // The stream reader: decoded bytes only for a data message whose text
    // decodes, and then exactly those bytes; otherwise the strict verdict.
    OneFrame frame(body);
    StreamFrameReader reader;
    const auto streamed = reader.read(frame);
    if (!strict) {
        check(!streamed.has_value(), "the stream reader accepted a body that the strict decoder refuses");
    } else {
        check(streamed.has_value() && streamed->has_value(), "the stream reader refused a body the strict decoder reads");
        const auto text = data_of(*strict);
        const auto decoded = text ? base64::decode(text->first) : Result<std::string>(fail("no data"));
        if (const auto* got = std::get_if<StreamData>(&**streamed)) {
            check(text && decoded, "the stream reader decoded data that is not a canonical data message");
            check(got->kind == text->second && got->version == strict->version,
                  "the stream reader gave another stream or version");
            check(std::string_view(got->bytes.data(), got->bytes.size()) == *decoded,
                  "the stream reader decoded other bytes");
        } else {
            check(!(text && decoded), "the stream reader passed on decodable data undecoded");
            check(std::get<FramedMessage>(**streamed) == *strict, "the stream reader passed on another message");
        }

        // What the writers write for an accepted data message, the fast path
        // recognises (so it cannot silently fall out of use).
        if (text && text->first.find_first_not_of(
                        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") == std::string::npos) {
            const auto rewritten = encode_framed_message(*strict);
            check(rewritten.has_value(), "an accepted data message could not be written");
            const auto again = decode_compact_data_frame(*rewritten);
            check(again && *again == *strict, "the fast path did not recognise what the writer wrote");
        }
    }

    // The stream writer against the general writer, with the input as the bytes.
    for (const DataKind kind : {DataKind::child_stdin, DataKind::child_stdout, DataKind::child_stderr}) {
        std::string fast_frame;
        check(encode_data_frame(kind, body, fast_frame).has_value(), "the stream writer refused a small chunk");
        const std::string text = base64::encode(body);
        const FramedMessage message =
            kind == DataKind::child_stdin
                ? FramedMessage{6, StdinPayload{text}}
                : FramedMessage{6, OutputPayload{text, kind == DataKind::child_stdout ? OutputStream::out : OutputStream::err}};
        const auto general = encode_framed_message(message);
        check(general.has_value() && fast_frame.size() == general->size() + 4 &&
                  std::string_view(fast_frame).substr(4) == *general,
              "the stream writer wrote other bytes than the general writer");
    }
    return 0;
}
