// The protocol between the launcher and the command runner, and the framing
// that the provisioning service's protocol shares.
//
// Frame: a 4-byte little-endian unsigned body length N, then N bytes of one
// compact JSON value in UTF-8. Frames follow one another with nothing between
// them. A body may be at most kMaxFrameBody bytes; the writer refuses a larger
// one before writing anything, and the reader refuses a larger length before
// allocating. Below the limit the reader still does not trust the length: the
// body's storage grows as its bytes arrive. A stream that ends before a whole
// length prefix has arrived (after 0 to 3 of its bytes) means "no more
// messages"; one that ends inside a body is an error.
//
// The frames that carry stream data ("output", "stdin") are read and written
// on a fast path when they have the compact form this side writes; see
// frame_fast_path.hpp.
//
// Envelope (`FramedMessage`), keys written in this order:
//   "version"  unsigned 8-bit; this side writes 6 and reads any value
//   "type"     the message tag
//   "payload"  the message's record, an object even when empty
// Readers take the keys in any order and ignore keys they do not know; a key
// given twice is refused.
//
// Conversation: the launcher sends "spawn_request" first; the runner answers
// "spawn_ready" or "error"; then the runner sends "output" frames and ends
// with "exit" (or "error"), while the launcher sends "stdin", "close_stdin",
// "resize" and "terminate". Either side closing its pipe ends it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "os/pipes.hpp"

namespace pnl::protocol {

inline constexpr std::size_t kMaxFrameBody = 8 * 1024 * 1024;
inline constexpr std::size_t kFramePrefixBytes = 4;
inline constexpr std::uint8_t kRunnerProtocolVersion = 6;
// How often the wait for a complete frame looks at the pipe again: at most
// every kFrameWaitPollInterval, and every kFrameWaitQuickPoll during the
// wait's first kFrameWaitQuickPhase, since an answer such as the runner's
// "spawn_ready" usually comes within a few milliseconds and all the time
// spent asleep past its arrival delays the child's start. Where the system
// can wait on the pipe (natively), a pause before anything has come ends as
// soon as something does.
inline constexpr std::chrono::milliseconds kFrameWaitPollInterval{5};
inline constexpr std::chrono::microseconds kFrameWaitQuickPoll{200};
inline constexpr std::chrono::milliseconds kFrameWaitQuickPhase{20};
// The bytes a pipe holds for its reader at the least (the Windows pipes'
// buffer; the host layer's sockets hold more). A wait sees no more of a
// larger frame than this before the reader starts taking it.
inline constexpr std::size_t kFrameWaitPipeHolds = os::kPipeBufferSize;
// A body's storage starts at this size (or the declared length, if smaller)
// and grows only as the body's bytes arrive, so that a peer that announces
// 8 MiB and then stalls holds no more than this.
inline constexpr std::size_t kFrameFirstRead = 64 * 1024;
// Storage that a FrameBuffer keeps from one frame to the next; the storage
// of a larger body is let go before the next frame is read.
inline constexpr std::size_t kFrameBufferRetained = 256 * 1024;

// A blocking byte stream that frames are read from; 0 bytes read is its end.
class ByteReader {
public:
    virtual ~ByteReader() = default;
    [[nodiscard]] virtual Result<std::size_t> read(std::span<char> out) = 0;
};

// A blocking byte stream that frames are written to.
class ByteWriter {
public:
    virtual ~ByteWriter() = default;
    [[nodiscard]] virtual Result<void> write_all(std::string_view bytes) = 0;
    [[nodiscard]] virtual Result<void> flush() = 0;
};

// A pipe end as a frame stream. Pipe writes are unbuffered, so flushing has
// nothing to do.
class PipeStream final : public ByteReader, public ByteWriter {
public:
    explicit PipeStream(os::Pipe& pipe) : pipe_(pipe) {}
    [[nodiscard]] Result<std::size_t> read(std::span<char> out) override { return pipe_.read(out); }
    [[nodiscard]] Result<void> write_all(std::string_view bytes) override { return pipe_.write_all(bytes); }
    [[nodiscard]] Result<void> flush() override { return {}; }

private:
    os::Pipe& pipe_;
};

// A pipe read that waits no longer than a deadline: once a frame's wait has
// ended, the rest of its body (a frame larger than the pipe holds, whose
// writer may stall midway) is read under the same deadline. Fails with
// "timed out waiting for a complete IPC frame" when nothing comes in time.
class DeadlineReader final : public ByteReader {
public:
    DeadlineReader(os::Pipe& pipe, std::chrono::steady_clock::time_point deadline)
        : pipe_(pipe), deadline_(deadline) {}
    [[nodiscard]] Result<std::size_t> read(std::span<char> out) override;

private:
    os::Pipe& pipe_;
    std::chrono::steady_clock::time_point deadline_;
};

// Which standard stream of the child an "output" frame carries.
enum class OutputStream { out, err };
// The runner's step that failed.
enum class ErrorStage { read_spawn_request, spawn_child, write_spawn_ready };

struct SpawnRequest {
    std::vector<std::string> command;
    std::string cwd;
    std::map<std::string, std::string> env;
    // Compact text with its members in the order they were given in (the
    // profile's own), not sorted; written as it stands.
    json::RawValue permission_profile = json::RawValue::empty_object();
    std::vector<std::string> workspace_roots;
    std::string quarn_home;
    std::string real_quarn_home;
    std::vector<std::string> cap_sids;
    std::optional<std::string> network_proxy_restricting_sid;
    std::optional<std::uint64_t> timeout_ms;
    bool tty = false;
    bool stdin_open = false;
    std::optional<std::string> private_desktop_name;

    friend bool operator==(const SpawnRequest&, const SpawnRequest&) = default;
};

struct SpawnReady {
    std::uint32_t process_id = 0;
    friend bool operator==(const SpawnReady&, const SpawnReady&) = default;
};

struct OutputPayload {
    std::string data_b64;
    OutputStream stream = OutputStream::out;
    friend bool operator==(const OutputPayload&, const OutputPayload&) = default;
};

struct StdinPayload {
    std::string data_b64;
    friend bool operator==(const StdinPayload&, const StdinPayload&) = default;
};

struct ResizePayload {
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
    friend bool operator==(const ResizePayload&, const ResizePayload&) = default;
};

struct ExitPayload {
    std::int32_t exit_code = 0;
    bool timed_out = false;
    friend bool operator==(const ExitPayload&, const ExitPayload&) = default;
};

struct ErrorPayload {
    std::string message;
    ErrorStage stage = ErrorStage::read_spawn_request;
    std::optional<std::uint32_t> windows_error_code;
    friend bool operator==(const ErrorPayload&, const ErrorPayload&) = default;
};

// The two messages whose payload is the empty record {}.
struct CloseStdin {
    friend bool operator==(const CloseStdin&, const CloseStdin&) = default;
};
struct Terminate {
    friend bool operator==(const Terminate&, const Terminate&) = default;
};

// In declaration order: "spawn_request", "spawn_ready", "output", "stdin",
// "close_stdin", "resize", "exit", "error", "terminate".
using Message = std::variant<SpawnRequest, SpawnReady, OutputPayload, StdinPayload, CloseStdin, ResizePayload,
                             ExitPayload, ErrorPayload, Terminate>;

struct FramedMessage {
    std::uint8_t version = kRunnerProtocolVersion;
    Message message;
    friend bool operator==(const FramedMessage&, const FramedMessage&) = default;
};

[[nodiscard]] std::string_view message_tag(const Message& message);
// The message as a developer reads it in an error, such as
// `Output(OutputPayload { data_b64: "aGk=", stream: Stdout })`.
[[nodiscard]] std::string debug_string(const Message& message);
[[nodiscard]] std::string_view debug_name(OutputStream stream);
[[nodiscard]] std::string_view debug_name(ErrorStage stage);

// The envelope's JSON body, and back.
[[nodiscard]] Result<std::string> encode_framed_message(const FramedMessage& message);
[[nodiscard]] Result<FramedMessage> decode_framed_message(std::string_view body);

// The framing itself, for any JSON body.
[[nodiscard]] Result<void> write_frame_body(ByteWriter& writer, std::string_view body);
// The body of the next frame, or nullopt when the stream ended before one.
[[nodiscard]] Result<std::optional<std::string>> read_frame_body(ByteReader& reader);
// "frame too large: N", the refusal of a body longer than kMaxFrameBody.
[[nodiscard]] Error frame_too_large(std::size_t length);

// Storage for frame bodies that one reader keeps from frame to frame, so that
// a steady stream of frames allocates nothing. It reads ahead: each read
// offers all the room the storage has (kFrameBufferRetained at first), so
// that one read takes in every frame that waits, and a body that arrived
// whole is handed out where it lies. It must therefore be the stream's only
// reader from its first frame on: what it read ahead is nowhere else. Room
// for a body larger than that grows only with the bytes that have arrived,
// as for read_frame_body.
class FrameBuffer {
public:
    // The next frame's body, valid until the next call, or nullopt when the
    // stream ended before a frame.
    [[nodiscard]] Result<std::optional<std::string_view>> read_body(ByteReader& reader);

private:
    // Until `bytes` unread bytes are held, or the stream ends (false).
    [[nodiscard]] Result<bool> fill(ByteReader& reader, std::size_t bytes);

    std::string storage_;
    // The bytes read but not yet handed out: [begin_, end_) of storage_.
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

[[nodiscard]] Result<void> write_frame(ByteWriter& writer, const FramedMessage& message);
[[nodiscard]] Result<std::optional<FramedMessage>> read_frame(ByteReader& reader);

// Returns once a whole frame waits in the pipe, so that the next read_frame
// cannot block, or once the other end has closed (the read then reports the
// end). A frame larger than kFrameWaitPipeHolds cannot wait whole: for it the
// wait ends once that many of its bytes wait, and the read that follows may
// still wait for the writer to finish. Consumes nothing. Fails with "frame too large: N" as soon as a
// waiting length prefix exceeds the limit, and with "timed out waiting for a
// complete IPC frame" at the deadline.
[[nodiscard]] Result<void> wait_for_complete_frame(os::Pipe& pipe, std::chrono::steady_clock::time_point deadline);

// wait_for_complete_frame, then read_frame with every read of the body under
// the same deadline: no part of the frame is waited for past it.
[[nodiscard]] Result<std::optional<FramedMessage>> read_frame_until(os::Pipe& pipe,
                                                                    std::chrono::steady_clock::time_point deadline);

// Stream data in "data_b64": standard base64 with padding; decoding accepts
// only the canonical form.
[[nodiscard]] std::string encode_bytes(std::string_view bytes);
[[nodiscard]] Result<std::string> decode_bytes(std::string_view text);

}  // namespace pnl::protocol
