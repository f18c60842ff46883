// The wait for a whole frame, over a real pipe of the platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "os/io_error.hpp"
#include "protocol/ipc_framed.hpp"
#include "tests/support/pipe_fixture.hpp"

namespace pnl::protocol {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test::connected_pipe;
using test::PipePair;

// Builds a frame by hand, independent of the writers under test: a 4-byte length prefix, least
// significant byte first, then the body. A 300-byte body gives the prefix bytes 2C 01 00 00.
std::string frame_bytes(const FramedMessage& message) {
    std::string body = encode_framed_message(message).value();
    std::string prefix(4, '\0');
    for (int i = 0; i < 4; ++i) prefix[static_cast<std::size_t>(i)] = static_cast<char>((body.size() >> (8 * i)) & 0xFF);
    return prefix + body;
}

// Fixture with a pipe whose server end writes and client end reads. pair_ is declared before
// reader_, so it is built first and reader_ wraps a live client end; wait_for_complete_frame takes
// the raw client pipe while read_frame reads through reader_.
class FrameWaitTest : public test::PipeTest {
protected:
    PipePair pair_ = connected_pipe(os::PipeDirection::outbound, "wait");
    PipeStream reader_{pair_.client};
};

TEST_F(FrameWaitTest, AWholeFrameIsReadyWithoutConsumingIt) {
    const FramedMessage ready{6, SpawnReady{4242}};
    ASSERT_TRUE(pair_.server.write_all(frame_bytes(ready)));
    // Already there: even a deadline in the past does not fail it.
    auto waited = wait_for_complete_frame(pair_.client, Clock::now() - milliseconds(1));
    ASSERT_TRUE(waited) << waited.error().display_chain();
    auto read = read_frame(reader_);
    ASSERT_TRUE(read) << read.error().display_chain();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, ready);
}

// Rows are cumulative: each sends only the bytes between the previous count and its own, so the
// pipe holds 0, 2, 4, then all but one byte, and every wait must time out.
TEST_F(FrameWaitTest, APartFrameTimesOutAtTheDeadlineAndStaysUnread) {
    const FramedMessage ready{6, SpawnReady{7}};
    const std::string frame = frame_bytes(ready);
    struct Case {
        const char* name;
        std::size_t sent;
    };
    const Case cases[] = {{"nothing", 0}, {"half a prefix", 2}, {"the prefix", 4}, {"all but one byte", frame.size() - 1}};
    std::size_t sent = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(pair_.server.write_all(frame.substr(sent, row.sent - sent)));
        sent = row.sent;
        const milliseconds limit(40);
        const auto start = Clock::now();
        auto waited = wait_for_complete_frame(pair_.client, start + limit);
        ASSERT_FALSE(waited);
        // The wait must last at least the whole 40 ms, not give up early.
        EXPECT_GE(Clock::now() - start, limit);
        EXPECT_EQ(waited.error().message(), "timed out waiting for a complete IPC frame");
        EXPECT_EQ(os::io_error_kind(waited.error()), os::IoErrorKind::timed_out);
    }
    // Sending the remaining byte makes the frame readable whole, proving the timed-out waits
    // consumed nothing.
    ASSERT_TRUE(pair_.server.write_all(frame.substr(sent)));
    auto read = read_frame(reader_);
    ASSERT_TRUE(read) << read.error().display_chain();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, ready);
}

TEST_F(FrameWaitTest, AFrameThatCompletesWhileWaitingEndsTheWait) {
    const FramedMessage error{6, ErrorPayload{"spawn failed", ErrorStage::spawn_child, 2u}};
    const std::string frame = frame_bytes(error);
    // Six bytes: the prefix and two bytes of the body.
    ASSERT_TRUE(pair_.server.write_all(frame.substr(0, 6)));
    std::thread rest([&] {
        std::this_thread::sleep_for(milliseconds(30));
        ASSERT_TRUE(pair_.server.write_all(frame.substr(6)));
    });
    // With a 30-second deadline, success here means the wait ended because the rest arrived after
    // about 30 ms.
    auto waited = wait_for_complete_frame(pair_.client, Clock::now() + std::chrono::seconds(30));
    rest.join();
    ASSERT_TRUE(waited) << waited.error().display_chain();
    auto read = read_frame(reader_);
    ASSERT_TRUE(read && read->has_value());
    EXPECT_EQ(**read, error);
}

TEST_F(FrameWaitTest, AFrameLargerThanThePipeEndsTheWaitOnceThePipeIsFull) {
    // 1 MiB cannot wait in the pipe whole: its writer blocks until the reader
    // drains it, so a wait for every byte would run to the deadline.
    const FramedMessage big{6, OutputPayload{encode_bytes(std::string(1024 * 1024, 'b')), OutputStream::out}};
    PipeStream writer(pair_.server);
    // write_frame blocks until the reader drains the pipe, so the join comes only after
    // read_frame.
    std::thread write([&] { ASSERT_TRUE(write_frame(writer, big)); });
    auto waited = wait_for_complete_frame(pair_.client, Clock::now() + std::chrono::seconds(20));
    ASSERT_TRUE(waited) << waited.error().display_chain();
    auto read = read_frame(reader_);
    write.join();
    ASSERT_TRUE(read) << read.error().display_chain();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, big);
}

// A peer announces a frame larger than the pipe holds, sends part of it and
// stalls: the wait ends early (the pipe is full), and the read of the rest
// keeps the same deadline instead of waiting for ever.
TEST_F(FrameWaitTest, AFrameThatStallsInsideItsBodyTimesOutAtTheDeadline) {
    const FramedMessage big{6, OutputPayload{encode_bytes(std::string(1024 * 1024, 'b')), OutputStream::out}};
    const std::string frame = frame_bytes(big);
    // The peer sends the first 2 × kFrameWaitPipeHolds bytes of a far larger frame, then stops;
    // write_all may itself block until the reader drains.
    std::thread peer([&] { (void)pair_.server.write_all(frame.substr(0, 2 * kFrameWaitPipeHolds)); });
    const auto limit = milliseconds(300);
    const auto start = Clock::now();
    std::atomic<bool> read_done{false};
    // A read that ignored the deadline would wait until the peer goes away.
    std::thread give_up([&] {
        // Up to 500 sleeps of 10 ms, about 5 seconds, then the peer is joined and the server end
        // closed if the read still runs; the 4-second bound below shows the deadline, not this
        // close, ended the read.
        for (int i = 0; i < 500 && !read_done; ++i) std::this_thread::sleep_for(milliseconds(10));
        peer.join();
        if (!read_done) pair_.server.close();
    });
    auto read = read_frame_until(pair_.client, start + limit);
    read_done = true;
    const auto elapsed = Clock::now() - start;
    give_up.join();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "timed out waiting for a complete IPC frame");
    EXPECT_EQ(os::io_error_kind(read.error()), os::IoErrorKind::timed_out);
    EXPECT_GE(elapsed, limit);
    EXPECT_LT(elapsed, std::chrono::seconds(4));
}

TEST_F(FrameWaitTest, AnOversizedPrefixIsRefusedBeforeItsBodyArrives) {
    // Only the prefix is sent; a wait that looked for the body would run to
    // its far deadline instead of refusing.
    const std::string prefix("\x01\x00\x80\x00", 4);  // 8 MiB + 1
    ASSERT_TRUE(pair_.server.write_all(prefix));
    auto waited = wait_for_complete_frame(pair_.client, Clock::now() + std::chrono::seconds(60));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message(), "frame too large: 8388609");
    EXPECT_EQ(os::io_error_kind(waited.error()), os::IoErrorKind::invalid_data);
}

// With the writer closed before any byte, the wait succeeds at once and read_frame returns an
// empty optional, the clean end of input.
TEST_F(FrameWaitTest, AClosedWriterEndsTheWaitAndTheReadSeesTheEnd) {
    pair_.server.close();
    auto waited = wait_for_complete_frame(pair_.client, Clock::now() + std::chrono::seconds(60));
    ASSERT_TRUE(waited) << waited.error().display_chain();
    auto read = read_frame(reader_);
    ASSERT_TRUE(read) << read.error().display_chain();
    EXPECT_FALSE(read->has_value());
}

TEST_F(FrameWaitTest, FramesWrittenToAPipeReadBackInOrder) {
    const std::vector<FramedMessage> messages = {
        {6, SpawnReady{1}},
        {6, OutputPayload{encode_bytes(std::string(200'000, 'o')), OutputStream::out}},
        {6, OutputPayload{encode_bytes("e"), OutputStream::err}},
        {6, ExitPayload{0, false}},
    };
    PipeStream writer(pair_.server);
    // The writer thread closes the server end after the last frame, so the final read sees end of
    // input; the join waits for it after the reads drain the pipe.
    std::thread write([&] {
        for (const auto& m : messages) ASSERT_TRUE(write_frame(writer, m));
        pair_.server.close();
    });
    for (const auto& expected : messages) {
        auto read = read_frame(reader_);
        ASSERT_TRUE(read) << read.error().display_chain();
        ASSERT_TRUE(read->has_value());
        EXPECT_EQ(**read, expected);
    }
    auto end = read_frame(reader_);
    write.join();
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->has_value());
}

}  // namespace
}  // namespace pnl::protocol
