// The frames that carry a child's stream data ("output" from the runner,
// "stdin" to it) are nearly all of a session's traffic. Built as a JSON tree,
// each 64 KiB chunk costs its reader a parse of every character, a copy into
// the record and a base64 decode one byte at a time; written through the
// general writer, a scan of every character for escapes.
//
// This side and the runner write such frames in one compact form:
//
//   {"version":V,"type":"output","payload":{"data_b64":"D","stream":"stdout"}}
//   {"version":V,"type":"output","payload":{"data_b64":"D","stream":"stderr"}}
//   {"version":V,"type":"stdin","payload":{"data_b64":"D"}}
//
// with V in plain decimal (0 to 255) and D base64. The fast path compares a
// body against those fixed bytes, takes D up to the first quote and decodes
// it straight from the frame into a buffer that its reader keeps. Anything
// else (another key order, whitespace, an escape, a key unknown or repeated,
// a leading zero, data that is not canonical base64) goes to the strict
// decoder, so the fast path never accepts a body the strict decoder refuses,
// and it reads every body it accepts as the strict decoder would.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "protocol/ipc_framed.hpp"

namespace pnl::protocol {

// Which stream a data frame carries.
enum class DataKind { child_stdout, child_stderr, child_stdin };

// A body in the compact form above. Its data is only located, not checked.
struct CompactDataFrame {
    std::uint8_t version = kRunnerProtocolVersion;
    DataKind kind = DataKind::child_stdout;
    std::string_view data_b64;  // points into the body
};

// The body's parts when it has exactly the compact form, nullopt otherwise.
[[nodiscard]] std::optional<CompactDataFrame> match_compact_data_frame(std::string_view body);

// The message of a compact body whose data text is plain printable ASCII
// without a backslash (so its JSON string is the text itself); nullopt for
// every other body. The data is not decoded here.
[[nodiscard]] std::optional<FramedMessage> decode_compact_data_frame(std::string_view body);

// Stream data as its reader takes it: the bytes, already decoded.
struct StreamData {
    std::uint8_t version = kRunnerProtocolVersion;
    DataKind kind = DataKind::child_stdout;
    std::span<const char> bytes;  // valid until the reader's next read
};

// One frame: decoded stream data, or any other message as the strict decoder
// reads it. An "output" or "stdin" message whose data is not canonical base64
// comes back as the message, for the caller to judge.
using StreamFrame = std::variant<StreamData, FramedMessage>;

// Reads frames from one stream, keeping the frame and the decoded bytes in
// storage of its own from one frame to the next.
class StreamFrameReader {
public:
    // The next frame, or nullopt when the stream ended before one (the peer
    // went away). Errors are those of read_frame.
    [[nodiscard]] Result<std::optional<StreamFrame>> read(ByteReader& reader);

    // The bytes of the StreamData just read, handed over rather than copied;
    // the next frame's are decoded into storage of their own.
    [[nodiscard]] std::string take_data() {
        std::string taken = std::move(data_);
        data_.clear();
        return taken;
    }

private:
    FrameBuffer frame_;
    std::string data_;
};

// The complete frame (length prefix and body) of a data message of version
// kRunnerProtocolVersion carrying `bytes`, byte for byte what write_frame
// writes for the same message. `frame` is replaced, its storage reused. A body
// over the limit fails with "frame too large: N" and leaves `frame` empty.
[[nodiscard]] Result<void> encode_data_frame(DataKind kind, std::string_view bytes, std::string& frame);

// Encodes into `scratch` and writes the frame, then flushes.
[[nodiscard]] Result<void> write_data_frame(ByteWriter& writer, DataKind kind, std::string_view bytes,
                                            std::string& scratch);

}  // namespace pnl::protocol
