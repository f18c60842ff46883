#include "protocol/frame_fast_path.hpp"

#include <cstring>

#include "common/base64.hpp"

namespace pnl::protocol {
namespace {

constexpr std::string_view kVersionKey = R"({"version":)";
constexpr std::string_view kTypeKey = R"(,"type":")";
constexpr std::string_view kOutputHead = R"(output","payload":{"data_b64":")";
constexpr std::string_view kStdinHead = R"(stdin","payload":{"data_b64":")";
constexpr std::string_view kStdoutTail = R"(","stream":"stdout"}})";
constexpr std::string_view kStderrTail = R"(","stream":"stderr"}})";
constexpr std::string_view kStdinTail = R"("}})";

// What the writers put before the data; the version is the one this side writes.
static_assert(kRunnerProtocolVersion == 6);
constexpr std::string_view kOutputPrefix = R"({"version":6,"type":"output","payload":{"data_b64":")";
constexpr std::string_view kStdinPrefix = R"({"version":6,"type":"stdin","payload":{"data_b64":")";

bool take(std::string_view& rest, std::string_view expected) {
    if (!rest.starts_with(expected)) return false;
    rest.remove_prefix(expected.size());
    return true;
}

// An unsigned 8-bit number as the writer spells it: "0", or 1 to 3 digits
// without a leading zero, at most 255. JSON allows other spellings of some
// of these values ("-0"); those are the strict decoder's to judge.
std::optional<std::uint8_t> take_version(std::string_view& rest) {
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < rest.size() && digits < 4 && rest[digits] >= '0' && rest[digits] <= '9') {
        value = value * 10 + static_cast<unsigned>(rest[digits] - '0');
        ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    if (digits > 1 && rest[0] == '0') return std::nullopt;
    rest.remove_prefix(digits);
    return static_cast<std::uint8_t>(value);
}

// Whether the JSON string literal with this content (between its quotes)
// denotes the content itself: printable ASCII without escapes. Bytes from
// 0x80 would need the UTF-8 check that the strict decoder makes.
bool plain_string_content(std::string_view text) {
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b > 0x7E || b == '\\') return false;
    }
    return true;
}

std::string_view tail_of(DataKind kind) {
    switch (kind) {
        case DataKind::child_stdout: return kStdoutTail;
        case DataKind::child_stderr: return kStderrTail;
        case DataKind::child_stdin: return kStdinTail;
    }
    return kStdinTail;
}

FramedMessage message_of(const CompactDataFrame& frame) {
    std::string data(frame.data_b64);
    switch (frame.kind) {
        case DataKind::child_stdout: return {frame.version, OutputPayload{std::move(data), OutputStream::out}};
        case DataKind::child_stderr: return {frame.version, OutputPayload{std::move(data), OutputStream::err}};
        case DataKind::child_stdin: return {frame.version, StdinPayload{std::move(data)}};
    }
    return {frame.version, StdinPayload{std::move(data)}};
}

// The data text and kind of a data message that the strict decoder read.
std::optional<std::pair<std::string_view, DataKind>> data_of(const FramedMessage& message) {
    if (const auto* out = std::get_if<OutputPayload>(&message.message)) {
        return std::pair<std::string_view, DataKind>(
            out->data_b64, out->stream == OutputStream::out ? DataKind::child_stdout : DataKind::child_stderr);
    }
    if (const auto* in = std::get_if<StdinPayload>(&message.message)) {
        return std::pair<std::string_view, DataKind>(in->data_b64, DataKind::child_stdin);
    }
    return std::nullopt;
}

}  // namespace

std::optional<CompactDataFrame> match_compact_data_frame(std::string_view body) {
    std::string_view rest = body;
    if (!take(rest, kVersionKey)) return std::nullopt;
    const std::optional<std::uint8_t> version = take_version(rest);
    if (!version || !take(rest, kTypeKey)) return std::nullopt;
    bool output = false;
    if (take(rest, kOutputHead)) {
        output = true;
    } else if (!take(rest, kStdinHead)) {
        return std::nullopt;
    }
    // The data ends at the first quote: a quote inside it would need an
    // escape, and an escape sends the body to the strict decoder anyway.
    const void* quote = std::memchr(rest.data(), '"', rest.size());
    if (quote == nullptr) return std::nullopt;
    const auto data_size = static_cast<std::size_t>(static_cast<const char*>(quote) - rest.data());
    const std::string_view data = rest.substr(0, data_size);
    const std::string_view tail = rest.substr(data_size);
    DataKind kind = DataKind::child_stdin;
    if (output) {
        if (tail == kStdoutTail) {
            kind = DataKind::child_stdout;
        } else if (tail == kStderrTail) {
            kind = DataKind::child_stderr;
        } else {
            return std::nullopt;
        }
    } else if (tail != kStdinTail) {
        return std::nullopt;
    }
    return CompactDataFrame{*version, kind, data};
}

std::optional<FramedMessage> decode_compact_data_frame(std::string_view body) {
    const std::optional<CompactDataFrame> frame = match_compact_data_frame(body);
    if (!frame || !plain_string_content(frame->data_b64)) return std::nullopt;
    return message_of(*frame);
}

Result<std::optional<StreamFrame>> StreamFrameReader::read(ByteReader& reader) {
    TRY_ASSIGN(const std::optional<std::string_view> body, frame_.read_body(reader));
    if (!body) return std::optional<StreamFrame>();
    // Canonical base64 is plain text, so a compact body whose data decodes is
    // one that the strict decoder reads the same way.
    if (const auto frame = match_compact_data_frame(*body)) {
        if (base64::decode_into(frame->data_b64, base64::Alphabet::standard, data_)) {
            return std::optional<StreamFrame>(StreamData{frame->version, frame->kind, data_});
        }
    }
    TRY_ASSIGN(FramedMessage message, decode_framed_message(*body));
    if (const auto data = data_of(message)) {
        if (base64::decode_into(data->first, base64::Alphabet::standard, data_)) {
            return std::optional<StreamFrame>(StreamData{message.version, data->second, data_});
        }
    }
    return std::optional<StreamFrame>(std::move(message));
}

Result<void> encode_data_frame(DataKind kind, std::string_view bytes, std::string& frame) {
    frame.clear();
    const std::string_view head = kind == DataKind::child_stdin ? kStdinPrefix : kOutputPrefix;
    const std::string_view tail = tail_of(kind);
    const std::size_t data_size = base64::encoded_size(bytes.size(), base64::Alphabet::standard);
    const std::size_t body_size = head.size() + data_size + tail.size();
    if (body_size > kMaxFrameBody) return pnl::unexpected(frame_too_large(body_size));
    base64::overwrite(frame, kFramePrefixBytes + body_size, [&](char* p) {
        for (std::size_t i = 0; i < kFramePrefixBytes; ++i) p[i] = static_cast<char>((body_size >> (8 * i)) & 0xFF);
        p += kFramePrefixBytes;
        std::memcpy(p, head.data(), head.size());
        p += head.size();
        base64::encode_to(bytes, p, base64::Alphabet::standard);
        p += data_size;
        std::memcpy(p, tail.data(), tail.size());
    });
    return {};
}

Result<void> write_data_frame(ByteWriter& writer, DataKind kind, std::string_view bytes, std::string& scratch) {
    TRY(encode_data_frame(kind, bytes, scratch));
    TRY(writer.write_all(scratch));
    return writer.flush();
}

}  // namespace pnl::protocol
