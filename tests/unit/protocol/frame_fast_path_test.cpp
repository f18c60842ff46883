/*
 * Tests a fast path that reads and writes stream-data frames, checked against the strict JSON
 * frame decoder and the general frame writer. decode_compact_data_frame either takes a body
 * spelled exactly in the compact form and yields the same FramedMessage as decode_framed_message,
 * or declines, after which read_frame gives the strict decoder's verdict unchanged.
 * encode_data_frame and write_data_frame are compared byte for byte with write_frame, including
 * the refusal of a body over the size limit. StreamFrameReader is driven over in-memory readers at
 * several read sizes and over a real pipe, and take_data hands out the decoded bytes of the frame
 * just read.
 */
#include "protocol/frame_fast_path.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/base64.hpp"
#include "os/io_error.hpp"
#include "tests/support/memory_streams.hpp"
#include "tests/support/pipe_fixture.hpp"

namespace pnl::protocol {
namespace {

using ::testing::HasSubstr;
using test::frame_of;
using test::MemoryReader;
using test::MemoryWriter;

// Returns the byte values 0 to 255 in order. 256 bytes are 85 groups of three plus one byte, so
// the base64 of this string uses every input byte value and ends in two padding characters.
std::string every_byte() {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    return all;
}

// Bodies in exactly the compact form: the fast path takes them, and reads
// them as the strict decoder does.
TEST(CompactDataFrame, TakesTheCompactFormAndReadsItAsTheStrictDecoderDoes) {
    // One body in the compact form, with the message both decoders must produce from it.
    struct Case {
        const char* name;
        std::string body;
        FramedMessage expected;
    };
    const Case cases[] = {
        {"stdout", R"({"version":6,"type":"output","payload":{"data_b64":"aGk=","stream":"stdout"}})",
         {6, OutputPayload{"aGk=", OutputStream::out}}},
        {"stderr", R"({"version":6,"type":"output","payload":{"data_b64":"aGk=","stream":"stderr"}})",
         {6, OutputPayload{"aGk=", OutputStream::err}}},
        {"stdin", R"({"version":6,"type":"stdin","payload":{"data_b64":"AA=="}})", {6, StdinPayload{"AA=="}}},
        {"no data", R"({"version":6,"type":"output","payload":{"data_b64":"","stream":"stdout"}})",
         {6, OutputPayload{"", OutputStream::out}}},
        {"version 0", R"({"version":0,"type":"stdin","payload":{"data_b64":""}})", {0, StdinPayload{""}}},
        {"version 255", R"({"version":255,"type":"stdin","payload":{"data_b64":""}})", {255, StdinPayload{""}}},
        {"version 10", R"({"version":10,"type":"stdin","payload":{"data_b64":""}})", {10, StdinPayload{""}}},
        // The reader of a message takes any string; only the stream's reader
        // decodes it, and drops what does not decode.
        {"plain text that is not base64",
         R"({"version":6,"type":"output","payload":{"data_b64":"not base64!","stream":"stdout"}})",
         {6, OutputPayload{"not base64!", OutputStream::out}}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The fast path must take every row here, not just agree when it happens to.
        auto fast = decode_compact_data_frame(row.body);
        ASSERT_TRUE(fast.has_value());
        EXPECT_EQ(*fast, row.expected);
        // The strict decoder must give the same message, so taking the fast path never changes
        // what a body means.
        auto strict = decode_framed_message(row.body);
        ASSERT_TRUE(strict) << strict.error().display_chain();
        EXPECT_EQ(*strict, row.expected);
    }
}

// Everything else goes to the strict decoder, whose verdict read_frame then
// gives: the same message for another spelling, the same error for a refusal.
TEST(CompactDataFrame, LeavesEveryOtherSpellingToTheStrictDecoder) {
    struct Case {
        const char* name;
        std::string body;
    };
    // The closing of a compact output body after its data string; with "x" appended it makes a
    // complete compact body followed by one extra byte.
    const std::string ok_tail = R"(","stream":"stdout"}})";
    const Case cases[] = {
        {"keys in another order", R"({"type":"output","version":6,"payload":{"data_b64":"aGk=","stream":"stdout"}})"},
        {"payload keys in another order",
         R"({"version":6,"type":"output","payload":{"stream":"stdout","data_b64":"aGk="}})"},
        {"whitespace", R"({"version":6, "type":"output","payload":{"data_b64":"aGk=","stream":"stdout"}})"},
        {"whitespace at the end", R"({"version":6,"type":"output","payload":{"data_b64":"aGk=","stream":"stdout"}} )"},
        {"an escape in the data", R"({"version":6,"type":"output","payload":{"data_b64":"a\u0047k=","stream":"stdout"}})"},
        {"an escaped quote in the data", R"({"version":6,"type":"stdin","payload":{"data_b64":"a\"b"}})"},
        {"a control character in the data", "{\"version\":6,\"type\":\"stdin\",\"payload\":{\"data_b64\":\"a\tb\"}}"},
        {"non-ASCII text in the data", "{\"version\":6,\"type\":\"stdin\",\"payload\":{\"data_b64\":\"\xC3\xA9\"}}"},
        {"invalid UTF-8 in the data", "{\"version\":6,\"type\":\"stdin\",\"payload\":{\"data_b64\":\"\xFF\"}}"},
        {"an unknown payload key", R"({"version":6,"type":"stdin","payload":{"data_b64":"","more":1}})"},
        {"an unknown envelope key", R"({"version":6,"type":"stdin","payload":{"data_b64":""},"more":1})"},
        {"a repeated payload key", R"({"version":6,"type":"stdin","payload":{"data_b64":"","data_b64":""}})"},
        {"stream given twice",
         R"({"version":6,"type":"output","payload":{"data_b64":"","stream":"stdout","stream":"stderr"}})"},
        {"an unknown stream", R"({"version":6,"type":"output","payload":{"data_b64":"","stream":"stdin"}})"},
        {"output without stream", R"({"version":6,"type":"output","payload":{"data_b64":""}})"},
        {"stdin with a stream", R"({"version":6,"type":"stdin","payload":{"data_b64":"","stream":"stdout"}})"},
        {"a leading zero in the version", R"({"version":06,"type":"stdin","payload":{"data_b64":""}})"},
        {"version past 8 bits", R"({"version":256,"type":"stdin","payload":{"data_b64":""}})"},
        {"a four-digit version", R"({"version":1000,"type":"stdin","payload":{"data_b64":""}})"},
        {"negative zero version", R"({"version":-0,"type":"stdin","payload":{"data_b64":""}})"},
        {"fractional version", R"({"version":6.0,"type":"stdin","payload":{"data_b64":""}})"},
        {"no version digits", R"({"version":,"type":"stdin","payload":{"data_b64":""}})"},
        {"another message", R"({"version":6,"type":"terminate","payload":{}})"},
        {"a prefix of the form", R"({"version":6,"type":"output","payload":{"data_b64":"aGk=)"},
        {"the data never ends", R"({"version":6,"type":"stdin","payload":{"data_b64":"aGk=}})"},
        {"something after the body", std::string(R"({"version":6,"type":"output","payload":{"data_b64":"aGk=)") + ok_tail + "x"},
        {"two bodies", R"({"version":6,"type":"stdin","payload":{"data_b64":""}}{"version":6,"type":"stdin","payload":{"data_b64":""}})"},
        {"empty", ""},
    };
    // Each row: the fast path declines, and read_frame over the framed body must give exactly the
    // strict verdict, an equal message or an error with the same chain, so falling back changes
    // neither results nor error text.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(decode_compact_data_frame(row.body).has_value());
        auto strict = decode_framed_message(row.body);
        // The same body with a frame prefix, so read_frame goes through its whole path, fast
        // attempt and fallback included.
        MemoryReader in(frame_of(row.body));
        auto read = read_frame(in);
        ASSERT_EQ(read.has_value(), strict.has_value());
        if (strict) {
            ASSERT_TRUE(read->has_value());
            EXPECT_EQ(**read, *strict);
        } else {
            EXPECT_EQ(read.error().display_chain(), strict.error().display_chain());
        }
    }
}

// Messages written by encode_framed_message must come out in the compact form, so frames from the
// general writer take the fast path when read.
TEST(CompactDataFrame, WhatTheWritersWriteIsTheCompactForm) {
    const FramedMessage messages[] = {
        {6, OutputPayload{base64::encode(every_byte()), OutputStream::out}},
        {6, OutputPayload{"", OutputStream::err}},
        {6, StdinPayload{"AA=="}},
    };
    for (const auto& message : messages) {
        SCOPED_TRACE(debug_string(message.message));
        // value() asserts that encoding succeeds; a failure would throw and fail the test.
        const std::string body = encode_framed_message(message).value();
        auto fast = decode_compact_data_frame(body);
        ASSERT_TRUE(fast.has_value()) << body;
        EXPECT_EQ(*fast, message);
    }
}

// The dedicated data-frame writers must produce byte-identical frames to write_frame given the
// same data as base64, for stdin, stdout and stderr.
TEST(DataFrameWriting, WritesExactlyWhatTheGeneralWriterWrites) {
    struct Case {
        const char* name;
        DataKind kind;
        std::string bytes;
    };
    const Case cases[] = {
        {"stdin, no bytes", DataKind::child_stdin, ""},
        {"stdin, one byte", DataKind::child_stdin, std::string(1, '\0')},
        {"stdin, two bytes", DataKind::child_stdin, "hi"},
        {"stdin, every byte", DataKind::child_stdin, every_byte()},
        {"stdout, 64 KiB", DataKind::child_stdout, std::string(64 * 1024, '\x9C')},
        {"stderr, five bytes", DataKind::child_stderr, "oops\n"},
    };
    // Starts non-empty and is reused across rows, so a match against the general writer shows
    // encode_data_frame replaces the buffer's contents instead of appending to them.
    std::string frame = "left over from an earlier frame";
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The base64 text that the general message carries for these bytes.
        const std::string data = encode_bytes(row.bytes);
        const FramedMessage message =
            row.kind == DataKind::child_stdin
                ? FramedMessage{6, StdinPayload{data}}
                : FramedMessage{6, OutputPayload{data, row.kind == DataKind::child_stdout ? OutputStream::out
                                                                                            : OutputStream::err}};
        MemoryWriter general;
        ASSERT_TRUE(write_frame(general, message));
        ASSERT_TRUE(encode_data_frame(row.kind, row.bytes, frame));
        EXPECT_EQ(frame, general.bytes_);

        MemoryWriter out;
        std::string scratch;
        // The scratch buffer is the caller's, so repeated writes can reuse it.
        ASSERT_TRUE(write_data_frame(out, row.kind, row.bytes, scratch));
        EXPECT_EQ(out.bytes_, general.bytes_);
        // MemoryWriter counts its calls: the frame must leave in one write and one flush, not
        // prefix and body separately.
        EXPECT_EQ(out.writes, 1) << "the frame goes out as one piece";
        EXPECT_EQ(out.flushes, 1);
    }
}

TEST(DataFrameWriting, RefusesABodyOverTheLimitAndWritesNothing) {
    // The stdin body around the data is 54 bytes: 6,291,415 bytes of data
    // make 8,388,556 characters of base64 and a body of 8,388,610.
    const std::string bytes(6291415, 'x');
    std::string frame = "stale";
    auto encoded = encode_data_frame(DataKind::child_stdin, bytes, frame);
    // The refusal comes before anything is written.
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().message(), "frame too large: 8388610");
    EXPECT_EQ(os::io_error_kind(encoded.error()), os::IoErrorKind::invalid_data);
    // On refusal the output buffer is emptied, not left holding "stale".
    EXPECT_EQ(frame, "");

    MemoryWriter out;
    std::string scratch;
    EXPECT_FALSE(write_data_frame(out, DataKind::child_stdin, bytes, scratch));
    // write_data_frame refuses the same body and the writer receives no bytes.
    EXPECT_EQ(out.bytes_, "");

    // One byte fewer saves a whole group of four characters and fits.
    ASSERT_TRUE(encode_data_frame(DataKind::child_stdin, std::string_view(bytes).substr(1), frame));
    // 6,291,414 bytes are exactly 2,097,138 groups of three, so 8,388,552 characters and a body of
    // 8,388,606; equal to kMaxFrameBody − 2, this puts kMaxFrameBody at 8,388,608, so the refused
    // body was two bytes over.
    EXPECT_EQ(frame.size(), kFramePrefixBytes + kMaxFrameBody - 2);
}

// Six frames of mixed spellings in one stream; compact ones and strict ones must both come back as
// StreamData when they carry decodable stream data, and everything else as the message itself.
TEST(StreamFrameReader, DecodesStreamDataAndHandsEveryOtherMessageOn) {
    std::string stream;
    std::string frame;
    ASSERT_TRUE(encode_data_frame(DataKind::child_stdout, "out 1", frame));
    stream += frame;
    ASSERT_TRUE(encode_data_frame(DataKind::child_stderr, every_byte(), frame));
    stream += frame;
    // Another spelling of stream data: read by the strict decoder, still decoded.
    stream += frame_of(R"({"payload":{"stream":"stdout","data_b64":"aGk="},"type":"output","version":7})");
    ASSERT_TRUE(encode_data_frame(DataKind::child_stdin, "in", frame));
    stream += frame;
    // Data that is not canonical base64 comes back as the message.
    stream += frame_of(R"({"version":6,"type":"output","payload":{"data_b64":"aGl=","stream":"stdout"}})");
    stream += frame_of(R"({"version":6,"type":"exit","payload":{"exit_code":3,"timed_out":false}})");

    struct Expected {
        const char* name;
        std::optional<DataKind> kind;  // nullopt: a message
        std::string bytes_or_tag;
        std::uint8_t version;
    };
    const Expected expected[] = {
        {"compact stdout", DataKind::child_stdout, "out 1", 6},
        {"compact stderr", DataKind::child_stderr, every_byte(), 6},
        {"stdout in another spelling", DataKind::child_stdout, "hi", 7},
        {"compact stdin", DataKind::child_stdin, "in", 6},
        {"undecodable output", std::nullopt, "output", 6},
        {"exit", std::nullopt, "exit", 6},
    };
    // Read sizes of 1 byte (every frame, prefix included, arrives piecewise), 7 bytes (reads
    // straddle frame boundaries) and SIZE_MAX (the whole stream at once).
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, SIZE_MAX}) {
        SCOPED_TRACE("bytes per read: " + std::to_string(chunk));
        MemoryReader in(stream, chunk);
        // A fresh input and reader for each read size, so no buffered bytes carry from one run
        // into the next.
        StreamFrameReader reader;
        for (const auto& e : expected) {
            SCOPED_TRACE(e.name);
            auto read = reader.read(in);
            ASSERT_TRUE(read) << read.error().display_chain();
            ASSERT_TRUE(read->has_value());
            if (e.kind) {
                // The result is an expected holding an optional holding a variant; &**read reaches
                // the variant.
                const auto* data = std::get_if<StreamData>(&**read);
                ASSERT_NE(data, nullptr);
                EXPECT_EQ(data->kind, *e.kind);
                // The version comes from the frame itself, so the strict-spelled frame reports 7.
                EXPECT_EQ(data->version, e.version);
                EXPECT_EQ(std::string(data->bytes.begin(), data->bytes.end()), e.bytes_or_tag);
            } else {
                const auto* message = std::get_if<FramedMessage>(&**read);
                ASSERT_NE(message, nullptr);
                EXPECT_EQ(message_tag(message->message), e.bytes_or_tag);
            }
        }
        // After the six frames the reader returns an empty optional: the input ended cleanly at a
        // frame boundary.
        auto end = reader.read(in);
        ASSERT_TRUE(end);
        EXPECT_FALSE(end->has_value());
    }
}

// Bytes taken from the reader are the caller's: frames read after them
// (smaller, larger, through the strict decoder) leave them as they were.
TEST(StreamFrameReader, TakenBytesStayTheCallersWhileLaterFramesAreRead) {
    // A small chunk, one over 64 KiB, then a single byte, then a strict-spelled stderr frame, so
    // the reader's buffers must grow and shrink between takes.
    const std::string chunks[] = {"first chunk", std::string(70000, 'L'), "x"};
    std::string stream;
    std::string frame;
    for (const auto& chunk : chunks) {
        ASSERT_TRUE(encode_data_frame(DataKind::child_stdout, chunk, frame));
        stream += frame;
    }
    stream += frame_of(R"({"payload":{"stream":"stderr","data_b64":"aGk="},"type":"output","version":6})");
    MemoryReader in(stream);
    StreamFrameReader reader;
    std::vector<std::string> taken;
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        auto read = reader.read(in);
        ASSERT_TRUE(read) << read.error().display_chain();
        ASSERT_TRUE(read->has_value());
        const auto* data = std::get_if<StreamData>(&**read);
        ASSERT_NE(data, nullptr);
        // Copied before take_data, so the taken string is compared with the bytes as the frame was
        // read.
        const std::string seen(data->bytes.data(), data->bytes.size());
        taken.push_back(reader.take_data());
        EXPECT_EQ(taken.back(), seen);
    }
    // Checked after all four reads: later frames must not have written into strings already taken.
    EXPECT_EQ(taken[0], chunks[0]);
    EXPECT_EQ(taken[1], chunks[1]);
    EXPECT_EQ(taken[2], chunks[2]);
    EXPECT_EQ(taken[3], "hi");
}

// Bodies the strict decoder refuses: "stdin" as an output stream, a repeated key, and version 300,
// which is past 8 bits. The reader must fail with the strict decoder's error chain.
TEST(StreamFrameReader, RefusesWhatTheStrictDecoderRefusesWithItsError) {
    const std::string bodies[] = {
        R"({"version":6,"type":"output","payload":{"data_b64":"aGk=","stream":"stdin"}})",
        R"({"version":6,"type":"stdin","payload":{"data_b64":"aGk=","data_b64":"aGk="}})",
        R"({"version":300,"type":"stdin","payload":{"data_b64":"aGk="}})",
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        MemoryReader in(frame_of(body));
        StreamFrameReader reader;
        auto read = reader.read(in);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().display_chain(), decode_framed_message(body).error().display_chain());
    }
    // Only the first 10 bytes of a framed body: the input ends inside the frame, which must be an
    // unexpected end, not a clean one.
    MemoryReader cut(frame_of(R"({"version":6,"type":"stdin","payload":{"data_b64":""}})").substr(0, 10));
    StreamFrameReader reader;
    auto read = reader.read(cut);
    ASSERT_FALSE(read);
    EXPECT_EQ(os::io_error_kind(read.error()), os::IoErrorKind::unexpected_eof);
}

class StreamOverPipeTest : public test::PipeTest {};

// The runner's side writes chunks of every size up to 64 KiB over a real pipe
// while this side reads them back; nothing is lost, reordered or changed.
TEST_F(StreamOverPipeTest, ChunksOfEverySizeCrossARealPipeUnchanged) {
    // The server end writes and the client end reads.
    test::PipePair pair = test::connected_pipe(os::PipeDirection::outbound, "stream");
    std::vector<std::string> chunks;
    // Sizes 0 to 4 cover an empty chunk and each remainder of base64 grouping; 65535, 65536 and
    // 70000 sit around 64 KiB.
    for (std::size_t size : {0, 1, 2, 3, 4, 1000, 65535, 65536, 70000, 5}) {
        std::string chunk(size, '\0');
        // Each byte depends on its index and the chunk size, so lost, reordered or swapped data
        // changes the contents.
        for (std::size_t i = 0; i < size; ++i) chunk[i] = static_cast<char>(i * 7 + size);
        chunks.push_back(std::move(chunk));
    }
    std::thread runner([&] {
        PipeStream out(pair.server);
        std::string scratch;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            const DataKind kind = i % 2 == 0 ? DataKind::child_stdout : DataKind::child_stderr;
            // An ASSERT inside the thread's lambda only returns from the lambda, ending the writer
            // early; the reader side then fails its own checks.
            ASSERT_TRUE(write_data_frame(out, kind, chunks[i], scratch));
        }
        // Replacing the server end with an empty os::Pipe drops the writing end, which is what
        // lets the final read below see the end of input.
        pair.server = os::Pipe();
    });
    PipeStream in(pair.client);
    StreamFrameReader reader;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        SCOPED_TRACE("chunk " + std::to_string(i));
        auto read = reader.read(in);
        ASSERT_TRUE(read) << read.error().display_chain();
        ASSERT_TRUE(read->has_value());
        const auto* data = std::get_if<StreamData>(&**read);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->kind, i % 2 == 0 ? DataKind::child_stdout : DataKind::child_stderr);
        EXPECT_TRUE(std::string_view(data->bytes.data(), data->bytes.size()) == chunks[i]);
    }
    // Read before join: this read returns only once the runner has written everything and dropped
    // its end.
    auto end = reader.read(in);
    runner.join();
    ASSERT_TRUE(end) << end.error().display_chain();
    EXPECT_FALSE(end->has_value());
}

}  // namespace
}  // namespace pnl::protocol
