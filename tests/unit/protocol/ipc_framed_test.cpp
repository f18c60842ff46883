/*
 * Checks the framed protocol from both ends: encode_framed_message and decode_framed_message map
 * each FramedMessage to and from one exact JSON body, while write_frame, read_frame,
 * read_frame_body and FrameBuffer move those bodies behind a 4-byte length prefix through
 * ByteWriter and ByteReader. The tests run them over in-memory streams and two local doubles: one
 * writer whose writes always fail, and one reader that records each read it is offered. They pin
 * the key order, which inputs are tolerated or refused, the body size limit, how storage grows
 * against a peer that lies about length, and the base64 and debug text forms.
 */
#include "protocol/ipc_framed.hpp"
#include "common/json_value.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "os/io_error.hpp"
#include "tests/support/memory_streams.hpp"

namespace pnl::protocol {
namespace {

using ::testing::HasSubstr;
using test::frame_of;
using test::MemoryReader;
using test::MemoryWriter;

// Every write_all fails with an OS error carrying code 232 under the context "write pipe", while
// flush succeeds, so the test at the end of the frame tests can check the error comes back
// untouched.
class BrokenWriter final : public ByteWriter {
public:
    Result<void> write_all(std::string_view) override { return pnl::unexpected(Error::from_os("write pipe", 232)); }
    Result<void> flush() override { return {}; }
};

// Sets every SpawnRequest field, including an argument with quotes and a space, an environment
// value that is itself JSON text, and the largest u64 timeout, so each key must appear and be
// escaped in the written body.
SpawnRequest full_spawn_request() {
    SpawnRequest r;
    r.command = {"C:\\app\\node.exe", "--max-old-space-size=4096", "boot \"x\".js"};
    r.cwd = "C:\\work";
    r.env = {{"PATH", "C:\\Windows"}, {"TOLVA_B_PRODUCTION_CONFIG", "{\"a\":1}"}};
    // The dereference assumes from_text accepts this literal; the encoded form shows the profile
    // is written back verbatim as nested JSON, not as a string.
    r.permission_profile =
        *json::RawValue::from_text(R"({"network":{"enabled":false},"file_system":{"type":"restricted"}})");
    r.workspace_roots = {"C:\\work"};
    r.quarn_home = "C:\\state\\.sandbox";
    r.real_quarn_home = "C:\\state";
    r.cap_sids = {"S-1-5-21-1-2-3-4", "S-1-5-21-5-6-7-8"};
    r.network_proxy_restricting_sid = "S-1-5-21-9-9-9-9";
    // 2^64-1, the top of the u64 range; the expected body writes it as a plain integer, with no
    // loss to floating point.
    r.timeout_ms = 18446744073709551615ull;
    r.tty = true;
    r.stdin_open = true;
    r.private_desktop_name = "quarn-desktop-1";
    return r;
}

// Only the fields given here are set; env, permission_profile, cap_sids, the three optionals, tty
// and stdin_open keep their defaults, which the second case shows are written as {}, {}, [], null
// and false.
SpawnRequest minimal_spawn_request() {
    SpawnRequest r;
    r.command = {"node.exe"};
    r.cwd = "C:\\w";
    r.workspace_roots = {"C:\\w"};
    r.quarn_home = "C:\\s\\.sandbox";
    r.real_quarn_home = "C:\\s";
    return r;
}

// One row of the exact-bytes test: a trace name, the message, and the body it must be written as,
// byte for byte.
struct JsonFormCase {
    const char* name;
    FramedMessage message;
    std::string body;
};

// The exact bytes each message is written as, and that those bytes read
// back as the same message.
TEST(FramedMessageJson, EveryMessageWritesItsKeysInOrderAndReadsBack) {
    // Includes the range edges of each numeric field: u32 max process id, u16 max rows, i32 min
    // exit code, a zero Windows code, and an empty message and data.
    const JsonFormCase cases[] = {
        {"spawn_request with every option",
         {6, full_spawn_request()},
         R"({"version":6,"type":"spawn_request","payload":{"command":["C:\\app\\node.exe","--max-old-space-size=4096","boot \"x\".js"],)"
         R"("cwd":"C:\\work","env":{"PATH":"C:\\Windows","TOLVA_B_PRODUCTION_CONFIG":"{\"a\":1}"},)"
         R"("permission_profile":{"network":{"enabled":false},"file_system":{"type":"restricted"}},)"
         R"("workspace_roots":["C:\\work"],"quarn_home":"C:\\state\\.sandbox","real_quarn_home":"C:\\state",)"
         R"("cap_sids":["S-1-5-21-1-2-3-4","S-1-5-21-5-6-7-8"],"network_proxy_restricting_sid":"S-1-5-21-9-9-9-9",)"
         R"("timeout_ms":18446744073709551615,"tty":true,"stdin_open":true,"private_desktop_name":"quarn-desktop-1"}})"},
        {"spawn_request writes absent options as null",
         {6, minimal_spawn_request()},
         R"({"version":6,"type":"spawn_request","payload":{"command":["node.exe"],"cwd":"C:\\w","env":{},)"
         R"("permission_profile":{},"workspace_roots":["C:\\w"],"quarn_home":"C:\\s\\.sandbox","real_quarn_home":"C:\\s",)"
         R"("cap_sids":[],"network_proxy_restricting_sid":null,"timeout_ms":null,"tty":false,"stdin_open":false,)"
         R"("private_desktop_name":null}})"},
        {"spawn_ready", {6, SpawnReady{4294967295u}}, R"({"version":6,"type":"spawn_ready","payload":{"process_id":4294967295}})"},
        {"output on stdout",
         {6, OutputPayload{"aGk=", OutputStream::out}},
         R"({"version":6,"type":"output","payload":{"data_b64":"aGk=","stream":"stdout"}})"},
        {"output on stderr, no bytes",
         {6, OutputPayload{"", OutputStream::err}},
         R"({"version":6,"type":"output","payload":{"data_b64":"","stream":"stderr"}})"},
        {"stdin", {6, StdinPayload{"AA=="}}, R"({"version":6,"type":"stdin","payload":{"data_b64":"AA=="}})"},
        {"close_stdin", {6, CloseStdin{}}, R"({"version":6,"type":"close_stdin","payload":{}})"},
        {"resize", {6, ResizePayload{65535, 80}}, R"({"version":6,"type":"resize","payload":{"rows":65535,"cols":80}})"},
        {"exit with a negative code",
         {6, ExitPayload{-2147483647 - 1, true}},
         R"({"version":6,"type":"exit","payload":{"exit_code":-2147483648,"timed_out":true}})"},
        {"error with a Windows code",
         {6, ErrorPayload{"logon failed", ErrorStage::spawn_child, 1326u}},
         R"({"version":6,"type":"error","payload":{"message":"logon failed","stage":"spawn_child","windows_error_code":1326}})"},
        {"error writes a missing code as null",
         {6, ErrorPayload{"bad\nframe", ErrorStage::read_spawn_request, std::nullopt}},
         R"({"version":6,"type":"error","payload":{"message":"bad\nframe","stage":"read_spawn_request","windows_error_code":null}})"},
        {"error at write_spawn_ready",
         {6, ErrorPayload{"", ErrorStage::write_spawn_ready, 0u}},
         R"({"version":6,"type":"error","payload":{"message":"","stage":"write_spawn_ready","windows_error_code":0}})"},
        {"terminate", {6, Terminate{}}, R"({"version":6,"type":"terminate","payload":{}})"},
        {"a control character and non-ASCII text",
         {6, ErrorPayload{"\x01 \xC3\xA9\x7F", ErrorStage::spawn_child, std::nullopt}},
         "{\"version\":6,\"type\":\"error\",\"payload\":{\"message\":\"\\u0001 \xC3\xA9\x7F\",\"stage\":\"spawn_child\","
         "\"windows_error_code\":null}}"},
    };
    // Each row is checked both ways: the encoder must produce the body exactly, which pins key
    // order and escaping, and the decoder must turn that body back into an equal message;
    // SCOPED_TRACE names the failing row.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto written = encode_framed_message(row.message);
        ASSERT_TRUE(written) << written.error().display_chain();
        EXPECT_EQ(*written, row.body);
        auto read = decode_framed_message(row.body);
        ASSERT_TRUE(read) << read.error().display_chain();
        EXPECT_EQ(*read, row.message);
    }
}

// One row of the tolerance test: a body that differs from the written form and the message it must
// still decode to.
struct DecodeCase {
    const char* name;
    std::string body;
    FramedMessage expected;
};

// Decoding accepts more than encoding writes: any key order, any u8 version, unknown keys at
// either level, absent or null optional keys, -0, and whitespace between tokens.
TEST(FramedMessageJson, ReadsDefaultsOtherKeyOrdersUnknownKeysAndAnyVersion) {
    SpawnRequest defaults = minimal_spawn_request();
    // Omits stdin_open and all three optional keys, yet keeps tty, which the refusal test shows is
    // required; an absent stdin_open decodes as false.
    const std::string minimal_payload =
        R"("command":["node.exe"],"cwd":"C:\\w","env":{},"permission_profile":{},"workspace_roots":["C:\\w"],)"
        R"("quarn_home":"C:\\s\\.sandbox","real_quarn_home":"C:\\s","cap_sids":[],"tty":false)";
    // Identical to defaults: an explicit null for an optional key must decode the same as leaving
    // it out.
    SpawnRequest with_nulls = defaults;
    const DecodeCase cases[] = {
        {"keys in another order", R"({"type":"terminate","payload":{},"version":6})", {6, Terminate{}}},
        {"a newer version", R"({"version":7,"type":"close_stdin","payload":{}})", {7, CloseStdin{}}},
        {"version 0", R"({"version":0,"type":"terminate","payload":{}})", {0, Terminate{}}},
        {"version 255", R"({"version":255,"type":"terminate","payload":{}})", {255, Terminate{}}},
        {"unknown keys in the envelope and the payload",
         R"({"version":6,"extra":[1,{"x":2}],"type":"spawn_ready","payload":{"process_id":7,"later":true}})",
         {6, SpawnReady{7}}},
        {"an empty payload with unknown keys", R"({"version":6,"type":"terminate","payload":{"why":"user"}})",
         {6, Terminate{}}},
        {"spawn_request without its optional keys",
         R"({"version":6,"type":"spawn_request","payload":{)" + minimal_payload + "}}",
         {6, defaults}},
        {"spawn_request with its options null",
         R"({"version":6,"type":"spawn_request","payload":{)" + minimal_payload +
             R"(,"network_proxy_restricting_sid":null,"timeout_ms":null,"private_desktop_name":null}})",
         {6, with_nulls}},
        {"error without windows_error_code",
         R"({"version":6,"type":"error","payload":{"message":"m","stage":"spawn_child"}})",
         {6, ErrorPayload{"m", ErrorStage::spawn_child, std::nullopt}}},
        {"a negative zero process id", R"({"version":6,"type":"spawn_ready","payload":{"process_id":-0}})",
         {6, SpawnReady{0}}},
        {"whitespace between tokens", " { \"version\" : 6 , \"type\" : \"terminate\" , \"payload\" : { } } ",
         {6, Terminate{}}},
    };
    // The profile is kept compact with its members in their order; a repeated
    // key keeps its first place and its last value.
    const std::string spaced_payload =
        R"("command":["node.exe"],"cwd":"C:\\w","env":{},"workspace_roots":["C:\\w"],)"
        R"("permission_profile": { "network" : {"enabled":false} , "file_system" : [ 1.50 , "\u0041" ] ,)"
        R"( "network" : {"enabled":true} },"quarn_home":"C:\\s\\.sandbox","real_quarn_home":"C:\\s","cap_sids":[],"tty":false)";
    // The profile here has spacing, 1.50, an escaped character and the key "network" twice; the
    // stored text must be compact, with numbers and strings in their plain form.
    const auto spaced_read = decode_framed_message(R"({"version":6,"type":"spawn_request","payload":{)" + spaced_payload + "}}");
    ASSERT_TRUE(spaced_read) << spaced_read.error().display_chain();
    // get_if yields null when the decoded message is some other type, so the ASSERT_NE stops the
    // test before the pointer is used.
    const auto* spaced_request = std::get_if<SpawnRequest>(&spaced_read->message);
    ASSERT_NE(spaced_request, nullptr);
    // The repeated "network" stays in first place but holds the later value true.
    EXPECT_EQ(spaced_request->permission_profile.text(), R"({"network":{"enabled":true},"file_system":[1.5,"A"]})");
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto read = decode_framed_message(row.body);
        ASSERT_TRUE(read) << read.error().display_chain();
        EXPECT_EQ(*read, row.expected);
    }
}

// One refusal row: the body and a substring the error chain must contain.
struct RefusalCase {
    const char* name;
    std::string body;
    const char* error;
};

// Each row breaks one rule: a missing, repeated or mistyped key, a number out of range, an unknown
// tag or variant, a payload of the wrong shape, or a body that is not JSON.
TEST(FramedMessageJson, RefusesMissingRepeatedMistypedAndUnknown) {
    // Holds every required SpawnRequest key except tty, so tty is proved required while stdin_open
    // is not.
    const std::string spawn_without_tty =
        R"({"version":6,"type":"spawn_request","payload":{"command":["n"],"cwd":"C:\\w","env":{},)"
        R"("permission_profile":{},"workspace_roots":[],"quarn_home":"C:\\s","real_quarn_home":"C:\\s","cap_sids":[]}})";
    // Version must be a u8 given as an integer: 256 and -1 are out of range, 6.0 counts as
    // floating point and "6" as a string; even empty payloads must be objects, not null.
    const RefusalCase cases[] = {
        {"no payload", R"({"version":6,"type":"terminate"})", "missing field `payload` in FramedMessage"},
        {"no version", R"({"type":"terminate","payload":{}})", "missing field `version` in FramedMessage"},
        {"no type", R"({"version":6,"payload":{}})", "missing field `type` in FramedMessage"},
        {"version twice", R"({"version":6,"version":6,"type":"terminate","payload":{}})",
         "duplicate field `version` in FramedMessage"},
        {"a payload key twice", R"({"version":6,"type":"spawn_ready","payload":{"process_id":1,"process_id":2}})",
         "duplicate field `process_id` in SpawnReady"},
        {"version past 8 bits", R"({"version":256,"type":"terminate","payload":{}})", "expected u8"},
        {"negative version", R"({"version":-1,"type":"terminate","payload":{}})", "expected u8"},
        {"fractional version", R"({"version":6.0,"type":"terminate","payload":{}})", "a floating-point number"},
        {"version as text", R"({"version":"6","type":"terminate","payload":{}})", "a string, expected u8"},
        {"unknown tag", R"({"version":6,"type":"kill","payload":{}})", "unknown variant `kill`, expected one of"},
        {"payload not an object", R"({"version":6,"type":"terminate","payload":null})", "expected EmptyPayload"},
        {"spawn_request without tty", spawn_without_tty, "missing field `tty` in SpawnRequest"},
        {"output without stream", R"({"version":6,"type":"output","payload":{"data_b64":""}})",
         "missing field `stream` in OutputPayload"},
        {"an unknown stream", R"({"version":6,"type":"output","payload":{"data_b64":"","stream":"stdin"}})",
         "unknown variant `stdin`"},
        {"an unknown stage", R"({"version":6,"type":"error","payload":{"message":"","stage":"spawn"}})",
         "unknown variant `spawn`"},
        {"error without message", R"({"version":6,"type":"error","payload":{"stage":"spawn_child"}})",
         "missing field `message` in ErrorPayload"},
        {"rows past 16 bits", R"({"version":6,"type":"resize","payload":{"rows":65536,"cols":1}})", "expected u16"},
        {"resize without cols", R"({"version":6,"type":"resize","payload":{"rows":1}})", "missing field `cols`"},
        {"exit code past 32 bits", R"({"version":6,"type":"exit","payload":{"exit_code":2147483648,"timed_out":false}})",
         "expected i32"},
        {"exit without timed_out", R"({"version":6,"type":"exit","payload":{"exit_code":0}})",
         "missing field `timed_out`"},
        {"negative process id", R"({"version":6,"type":"spawn_ready","payload":{"process_id":-1}})", "expected u32"},
        {"windows code past 32 bits",
         R"({"version":6,"type":"error","payload":{"message":"","stage":"spawn_child","windows_error_code":4294967296}})",
         "expected u32"},
        {"negative timeout",
         R"({"version":6,"type":"spawn_request","payload":{"command":[],"cwd":"","env":{},"permission_profile":{},)"
         R"("workspace_roots":[],"quarn_home":"","real_quarn_home":"","cap_sids":[],"tty":false,"timeout_ms":-5}})",
         "expected u64"},
        {"stdin_open null",
         R"({"version":6,"type":"spawn_request","payload":{"command":[],"cwd":"","env":{},"permission_profile":{},)"
         R"("workspace_roots":[],"quarn_home":"","real_quarn_home":"","cap_sids":[],"tty":false,"stdin_open":null}})",
         "invalid type for `stdin_open`"},
        {"an environment value that is a number",
         R"({"version":6,"type":"spawn_request","payload":{"command":[],"cwd":"","env":{"A":1},"permission_profile":{},)"
         R"("workspace_roots":[],"quarn_home":"","real_quarn_home":"","cap_sids":[],"tty":false}})",
         "invalid type for `env`"},
        {"data that is not text", R"({"version":6,"type":"stdin","payload":{"data_b64":[]}})",
         "invalid type for `data_b64`"},
        {"not an object", R"([6,"terminate",{}])", "expected FramedMessage"},
        {"not JSON", R"({"version":6,)", ""},
        {"an empty body", "", ""},
    };
    // The last two rows expect an empty substring, which any message contains, so for them only
    // the failure itself is checked.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto read = decode_framed_message(row.body);
        ASSERT_FALSE(read);
        EXPECT_THAT(read.error().display_chain(), HasSubstr(row.error));
    }
}

// A SpawnRequest with a byte sequence UTF-8 forbids in any path, environment name or value, or
// argument is refused by write_frame before any byte is written.
TEST(FramedMessageJson, APathThatIsNotUtf8CannotBeWritten) {
    struct Case {
        const char* name;
        // Captureless lambdas convert to this plain function pointer; each one damages exactly one
        // field of a fresh minimal request.
        void (*spoil)(SpawnRequest&);
        const char* error;
    };
    const Case cases[] = {
        {"cwd", [](SpawnRequest& r) { r.cwd = "C:\\\xFF"; }, "path contains invalid UTF-8 characters"},
        {"workspace root", [](SpawnRequest& r) { r.workspace_roots = {"C:\\ok", "C:\\\xC3"}; },
         "path contains invalid UTF-8 characters"},
        {"quarn_home", [](SpawnRequest& r) { r.quarn_home = "\xED\xA0\x80"; }, "path contains invalid UTF-8 characters"},
        {"real_quarn_home", [](SpawnRequest& r) { r.real_quarn_home = "\x80"; }, "path contains invalid UTF-8 characters"},
        {"environment name", [](SpawnRequest& r) { r.env["\xFE"] = "x"; }, "invalid UTF-8"},
        {"environment value", [](SpawnRequest& r) { r.env["A"] = "\xC0\xAF"; }, "invalid UTF-8"},
        {"argument", [](SpawnRequest& r) { r.command.push_back("\xF8"); }, "invalid UTF-8"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        SpawnRequest request = minimal_spawn_request();
        row.spoil(request);
        MemoryWriter out;
        // write_frame encodes the whole message first, so an encoding failure leaves the writer
        // untouched, as the empty out.bytes_ check proves.
        auto written = write_frame(out, {6, request});
        ASSERT_FALSE(written);
        // Path fields name the path in the message; environment and argument errors are matched
        // only on "invalid UTF-8".
        EXPECT_THAT(written.error().message(), HasSubstr(row.error));
        EXPECT_EQ(out.bytes_, "");
    }
}

// An "error" message whose body is exactly `size` bytes.
FramedMessage error_message_of_body_size(std::size_t size) {
    FramedMessage message{6, ErrorPayload{"", ErrorStage::spawn_child, std::nullopt}};
    const std::size_t overhead = encode_framed_message(message).value().size();
    std::get<ErrorPayload>(message.message).message.assign(size - overhead, 'm');
    return message;
}

// A body of exactly kMaxFrameBody bytes is written whole and read back; the written length is the
// prefix plus the body, with one flush per frame.
TEST(Frames, ABodyOfExactlyTheLimitPassesBothWays) {
    const FramedMessage message = error_message_of_body_size(kMaxFrameBody);
    MemoryWriter out;
    ASSERT_TRUE(write_frame(out, message));
    ASSERT_EQ(out.bytes_.size(), kFramePrefixBytes + kMaxFrameBody);
    // The prefix is the body length little-endian: these bytes are 0x00800000, 8388608, which
    // matches kMaxFrameBody since one more is reported as 8388609.
    EXPECT_EQ(out.bytes_.substr(0, 4), std::string("\x00\x00\x80\x00", 4));
    EXPECT_EQ(out.flushes, 1);

    MemoryReader in(out.bytes_);
    // read_frame returns a result holding an optional: the result fails on errors, the optional is
    // empty at a clean end, so ** unwraps both levels.
    auto read = read_frame(in);
    ASSERT_TRUE(read) << read.error().display_chain();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, message);
}

// One byte over the limit is refused by write_frame, by write_frame_body for a raw body, and by
// both readers, with the announced size in the message and invalid_data as the kind.
TEST(Frames, OneByteOverTheLimitIsRefusedByWriterAndReader) {
    MemoryWriter out;
    auto written = write_frame(out, error_message_of_body_size(kMaxFrameBody + 1));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "frame too large: 8388609");
    EXPECT_EQ(os::io_error_kind(written.error()), os::IoErrorKind::invalid_data);
    EXPECT_EQ(out.bytes_, "");

    auto raw = write_frame_body(out, std::string(kMaxFrameBody + 1, ' '));
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().message(), "frame too large: 8388609");
    EXPECT_EQ(out.bytes_, "");

    // Only the prefix arrives: the reader refuses the length before it reads
    // (or allocates for) any body.
    MemoryReader in(test::frame_prefix(kMaxFrameBody + 1) + "{}");
    // Only the 4-byte prefix is consumed; the "{}" after it is never read, so a too-large length
    // costs no body read or allocation.
    auto read = read_frame(in);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "frame too large: 8388609");
    EXPECT_EQ(in.consumed(), 4u);

    // 0xFFFFFFFF, the largest length a 4-byte prefix can announce, is refused the same way by
    // read_frame_body.
    MemoryReader huge(test::frame_prefix(0xFFFFFFFFu));
    auto read_huge = read_frame_body(huge);
    ASSERT_FALSE(read_huge);
    EXPECT_EQ(read_huge.error().message(), "frame too large: 4294967295");
}

// A stream that ends before all 4 prefix bytes, including with no bytes, is a clean end: success
// with no message, not an error.
TEST(Frames, AStreamThatEndsBeforeAWholePrefixHasNoMoreMessages) {
    const std::string frame = frame_of(R"({"version":6,"type":"terminate","payload":{}})");
    for (std::size_t cut = 0; cut < kFramePrefixBytes; ++cut) {
        SCOPED_TRACE("bytes of the prefix: " + std::to_string(cut));
        MemoryReader in(frame.substr(0, cut));
        auto read = read_frame(in);
        ASSERT_TRUE(read) << read.error().display_chain();
        EXPECT_FALSE(read->has_value());
    }
}

// Once a whole prefix has arrived, ending with no body bytes, with one, or one short of the
// announced length is an unexpected_eof error.
TEST(Frames, AStreamThatEndsInsideTheBodyIsAnError) {
    const std::string frame = frame_of(R"({"version":6,"type":"terminate","payload":{}})");
    for (std::size_t cut : {std::size_t{4}, std::size_t{5}, frame.size() - 1}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        MemoryReader in(frame.substr(0, cut));
        auto read = read_frame(in);
        ASSERT_FALSE(read);
        EXPECT_EQ(os::io_error_kind(read.error()), os::IoErrorKind::unexpected_eof);
    }
}

// Four frames written back to back must come out in order whether the reader hands over 1, 3 or
// 4096 bytes per read, so neither prefix nor body may assume it arrives in one read.
TEST(Frames, ConsecutiveFramesReadInOrderInAnyPieces) {
    const std::vector<FramedMessage> messages = {
        {6, SpawnReady{12}},
        {6, OutputPayload{encode_bytes("hello"), OutputStream::out}},
        {6, OutputPayload{"", OutputStream::err}},
        {6, ExitPayload{3, false}},
    };
    MemoryWriter out;
    for (const auto& m : messages) ASSERT_TRUE(write_frame(out, m));
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
        SCOPED_TRACE("bytes per read: " + std::to_string(chunk));
        MemoryReader in(out.bytes_, chunk);
        for (const auto& expected : messages) {
            auto read = read_frame(in);
            ASSERT_TRUE(read) << read.error().display_chain();
            ASSERT_TRUE(read->has_value());
            EXPECT_EQ(**read, expected);
        }
        // After the last frame the next read reports a clean end, not an error.
        auto end = read_frame(in);
        ASSERT_TRUE(end);
        EXPECT_FALSE(end->has_value());
    }
}

// Hands out the bytes it holds and records how much room each read offered.
class RecordingReader final : public ByteReader {
public:
    explicit RecordingReader(std::string bytes) : bytes_(std::move(bytes)) {}
    Result<std::size_t> read(std::span<char> out) override {
        // Recorded before copying, so delivered_before counts the bytes handed out by earlier
        // calls, prefix included.
        offers.push_back({out.size(), pos_});
        // The 4096 cap makes even an exact-length request take several reads for a large body, so
        // growth of the buffer can be observed.
        const std::size_t n = std::min({out.size(), bytes_.size() - pos_, std::size_t{4096}});
        std::copy_n(bytes_.data() + pos_, n, out.data());
        pos_ += n;
        return n;
    }
    struct Offer {
        std::size_t room;
        std::size_t delivered_before;
    };
    std::vector<Offer> offers;

private:
    std::string bytes_;
    std::size_t pos_ = 0;
};

// A peer that announces the largest body and sends little of it makes the
// reader hold storage for what arrived, not for what was announced.
TEST(Frames, StorageForABodyGrowsWithTheBytesThatArriveNotWithTheLengthAnnounced) {
    const std::size_t sent = 300 * 1024;
    RecordingReader in(test::frame_prefix(kMaxFrameBody) + std::string(sent, 'x'));
    auto read = read_frame_body(in);
    ASSERT_FALSE(read);
    EXPECT_EQ(os::io_error_kind(read.error()), os::IoErrorKind::unexpected_eof);
    // More than two offers shows the body really was read in growing steps, not in one request.
    ASSERT_GT(in.offers.size(), 2u);
    std::size_t largest = 0;
    for (const auto& offer : in.offers) {
        // Offers made while the prefix was still arriving count as no body; the subtraction is
        // clamped at zero for them.
        const std::size_t body_before = offer.delivered_before < kFramePrefixBytes ? 0 : offer.delivered_before - kFramePrefixBytes;
        // Each offer is at most kFrameFirstRead or the body received so far, whichever is larger,
        // so the storage at most doubles with each step.
        EXPECT_LE(offer.room, std::max(kFrameFirstRead, body_before)) << "after " << body_before << " bytes of body";
        largest = std::max(largest, offer.room);
    }
    // The largest offer stays below the bytes actually sent, far under the announced length.
    EXPECT_LT(largest, sent);
}

// One FrameBuffer reads six frames in turn: small, larger than kFrameBufferRetained, small again,
// empty, 70,000 bytes and small, at 5, 65536 and unlimited bytes per read.
TEST(Frames, AFrameBufferReadsFrameAfterFrameThroughSmallAndLargeBodies) {
    const std::string small = R"({"version":6,"type":"terminate","payload":{}})";
    const std::string large(kFrameBufferRetained + 1000, 'L');
    const std::string bodies[] = {small, large, small, std::string(), large.substr(0, 70000), small};
    std::string stream;
    for (const auto& b : bodies) stream += frame_of(b);
    // SIZE_MAX lets the reader hand over the whole stream in one read, so several frames sit in
    // the buffer at once.
    for (std::size_t chunk : {std::size_t{5}, std::size_t{65536}, SIZE_MAX}) {
        SCOPED_TRACE("bytes per read: " + std::to_string(chunk));
        MemoryReader in(stream, chunk);
        FrameBuffer buffer;
        for (const auto& expected : bodies) {
            auto body = buffer.read_body(in);
            ASSERT_TRUE(body) << body.error().display_chain();
            ASSERT_TRUE(body->has_value());
            // Compared with == inside EXPECT_TRUE so a failure prints only the size rather than
            // both bodies of up to tens of kilobytes.
            EXPECT_TRUE(**body == expected) << "a body of " << expected.size() << " bytes";
        }
        auto end = buffer.read_body(in);
        ASSERT_TRUE(end);
        EXPECT_FALSE(end->has_value());
    }
}

// A FrameBuffer reads ahead; where the stream ends still decides as for
// read_frame: before a whole prefix is the end, inside a body an error.
TEST(Frames, AFrameBufferThatReadAheadEndsWhereTheStreamEnds) {
    const std::string body = R"({"version":6,"type":"terminate","payload":{}})";
    struct Case {
        const char* name;
        std::string tail;  // after two whole frames
        bool error;        // the third read: an error, else the end
    };
    const Case cases[] = {
        {"clean end", "", false},
        {"end inside a prefix", test::frame_prefix(10).substr(0, 3), false},
        {"end right after a prefix", test::frame_prefix(10), true},
        {"end inside a body", test::frame_prefix(10) + "12345", true},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, SIZE_MAX}) {
            SCOPED_TRACE(std::string(c.name) + ", bytes per read: " + std::to_string(chunk));
            // Two whole frames then the tail; the third read must decide from the tail alone,
            // whatever was read ahead.
            MemoryReader in(frame_of(body) + frame_of(body) + c.tail, chunk);
            FrameBuffer buffer;
            for (int i = 0; i < 2; ++i) {
                auto read = buffer.read_body(in);
                ASSERT_TRUE(read) << read.error().display_chain();
                ASSERT_TRUE(read->has_value());
                EXPECT_EQ(**read, body);
            }
            auto last = buffer.read_body(in);
            if (c.error) {
                ASSERT_FALSE(last);
                EXPECT_EQ(os::io_error_kind(last.error()), os::IoErrorKind::unexpected_eof);
            } else {
                ASSERT_TRUE(last) << last.error().display_chain();
                EXPECT_FALSE(last->has_value());
            }
        }
    }
}

// Frames that wait together are taken in with one read, and handed out one
// by one without reading again.
TEST(Frames, AFrameBufferTakesFramesThatWaitTogetherInOneRead) {
    std::string stream;
    std::vector<std::string> bodies;
    for (int i = 0; i < 10; ++i) {
        bodies.push_back(R"({"version":6,"type":"stdin","payload":{"data_b64":")" + std::string(4 * i, 'A') + R"("}})");
        stream += frame_of(bodies.back());
    }
    ASSERT_LT(stream.size(), 4096u);  // what one read of the reader below delivers
    RecordingReader in(stream);
    FrameBuffer buffer;
    for (const auto& expected : bodies) {
        auto read = buffer.read_body(in);
        ASSERT_TRUE(read) << read.error().display_chain();
        ASSERT_TRUE(read->has_value());
        EXPECT_EQ(**read, expected);
    }
    // One offer in all: after the first read, every frame came from buffered bytes, and no read
    // for an end is made since the test never asks for an eleventh frame.
    EXPECT_EQ(in.offers.size(), 1u);
}

// Reading ahead does not loosen the rule for storage: a peer that announces
// the largest body and sends little of it makes the buffer hold room for
// what arrived (beyond its usual read-ahead), not for what was announced.
TEST(Frames, AFrameBufferGrowsWithTheBytesThatArriveNotWithTheLengthAnnounced) {
    const std::size_t sent = 2 * kFrameBufferRetained + 12345;
    RecordingReader in(test::frame_prefix(kMaxFrameBody) + std::string(sent, 'x'));
    FrameBuffer buffer;
    auto read = buffer.read_body(in);
    ASSERT_FALSE(read);
    EXPECT_EQ(os::io_error_kind(read.error()), os::IoErrorKind::unexpected_eof);
    std::size_t largest_storage = 0;
    for (const auto& offer : in.offers) {
        // Room offered plus what is already held is the storage.
        const std::size_t storage = offer.room + offer.delivered_before;
        // Storage may be kFrameBufferRetained or up to twice what has already arrived, so it grows
        // by doubling with the bytes actually delivered.
        EXPECT_LE(storage, std::max(kFrameBufferRetained, 2 * offer.delivered_before))
            << "after " << offer.delivered_before << " bytes";
        largest_storage = std::max(largest_storage, storage);
    }
    // Overall the storage stays within twice the bytes sent, prefix included, and below the
    // announced length.
    EXPECT_LE(largest_storage, 2 * (sent + kFramePrefixBytes));
    EXPECT_LT(largest_storage, static_cast<std::size_t>(kMaxFrameBody));
}

// A zero-length prefix is a whole frame whose body is empty; read_frame_body returns it, but
// read_frame fails because an empty body is not JSON.
TEST(Frames, AZeroLengthBodyIsAFrameThatIsNotJson) {
    MemoryReader in(test::frame_prefix(0));
    auto body = read_frame_body(in);
    ASSERT_TRUE(body);
    ASSERT_TRUE(body->has_value());
    EXPECT_EQ(**body, "");
    MemoryReader again(test::frame_prefix(0));
    EXPECT_FALSE(read_frame(again));
}

// The writer's error is passed through with its OS code and no added context in the chain.
TEST(Frames, AFailedWriteIsReturnedUnchanged) {
    BrokenWriter out;
    auto written = write_frame(out, {6, Terminate{}});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().first_os_code(), 232u);
    EXPECT_EQ(written.error().display_chain(), "write pipe (os error 232)");
}

// Text uses the standard base64 alphabet with '=' padding; decoding must invert encoding for any
// bytes and refuse any text that is not the one canonical form.
TEST(StreamBytes, EncodeAndDecode) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"no bytes", "", ""},
        {"one byte", std::string("\0", 1), "AA=="},
        {"two bytes", "hi", "aGk="},
        {"three bytes", "\xFF\xFE\xFD", "//79"},
        {"every value of a byte", [] {
             std::string all;
             for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
             return all;
         }(), std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string text = encode_bytes(row.bytes);
        if (row.text) {
            EXPECT_EQ(text, *row.text);
        }
        auto back = decode_bytes(text);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, row.bytes);
    }
    // Refused: missing padding, aGl= whose last character sets bits past the final byte, extra
    // padding, a space, the character '-', padding alone, and padding followed by more data.
    for (const char* bad : {"aGk", "aGl=", "aGk==", "a Gk=", "aG-k", "====", "aGk=aGk="}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(decode_bytes(bad));
    }
}

// debug_string names the variant, then the payload type with its fields; enums show in capitalised
// form, optionals as Some(...) or None, strings quoted with inner quotes escaped, and empty
// payloads as EmptyPayload.
TEST(MessageDebug, ReadsLikeTheMessage) {
    struct Case {
        const char* name;
        Message message;
        const char* text;
    };
    const Case cases[] = {
        {"output", OutputPayload{"aGk=", OutputStream::out}, R"(Output(OutputPayload { data_b64: "aGk=", stream: Stdout }))"},
        {"error with code", ErrorPayload{"no \"logon\"", ErrorStage::spawn_child, 1326u},
         R"(Error(ErrorPayload { message: "no \"logon\"", stage: SpawnChild, windows_error_code: Some(1326) }))"},
        {"error without code", ErrorPayload{"x", ErrorStage::write_spawn_ready, std::nullopt},
         R"(Error(ErrorPayload { message: "x", stage: WriteSpawnReady, windows_error_code: None }))"},
        {"terminate", Terminate{}, "Terminate(EmptyPayload)"},
        {"close_stdin", CloseStdin{}, "CloseStdin(EmptyPayload)"},
        {"exit", ExitPayload{-1, true}, "Exit(ExitPayload { exit_code: -1, timed_out: true })"},
        {"resize", ResizePayload{24, 80}, "Resize(ResizePayload { rows: 24, cols: 80 })"},
        {"spawn_ready", SpawnReady{9}, "SpawnReady(SpawnReady { process_id: 9 })"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(debug_string(row.message), row.text);
    }
    // Only the start of the SpawnRequest form is pinned; the cwd backslash appears doubled, as in
    // an escaped string.
    EXPECT_THAT(debug_string(minimal_spawn_request()),
                HasSubstr(R"(SpawnRequest(SpawnRequest { command: ["node.exe"], cwd: "C:\\w", env: {})"));
}

}  // namespace
}  // namespace pnl::protocol
