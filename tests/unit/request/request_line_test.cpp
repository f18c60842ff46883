#include <gtest/gtest.h>

#include "request/request_line.hpp"

namespace pnl::request {
namespace {

// Standard input as a test controls it: the bytes come in pieces of a chosen
// size, and an OS error can end the stream.
class ScriptedInput final : public os::BufferedInput {
public:
    ScriptedInput(std::string data, std::size_t piece, std::optional<std::uint32_t> error_at_end = std::nullopt)
        : data_(std::move(data)), piece_(piece), error_(error_at_end) {}

    Result<std::span<const char>> fill_buf() override {
        if (pos_ == data_.size() && error_) return pnl::unexpected(Error::from_os("read standard input", *error_));
        return std::span<const char>(data_.data() + pos_, std::min(piece_, data_.size() - pos_));
    }
    void consume(std::size_t n) override { pos_ += n; }
    std::string rest() const { return data_.substr(pos_); }

private:
    std::string data_;
    std::size_t piece_;
    std::optional<std::uint32_t> error_;
    std::size_t pos_ = 0;
};

// Pieces in which standard input may deliver a line: byte by byte, small
// and large, and whole.
constexpr std::size_t kPieces[] = {1, 7, 64 * 1024, 16 * 1024 * 1024};

// For the 8 MiB limit, pieces that put the limit at each kind of place: inside
// a piece (4093 does not divide 8 MiB), at the end of a piece (64 KiB), one
// byte before or after it, and in one piece with everything. Byte by byte
// adds no place of its own and takes millions of calls.
constexpr std::size_t kLimitPieces[] = {4093, 64 * 1024, kMaxRequestLine - 1, kMaxRequestLine, kMaxRequestLine + 1,
                                        16 * 1024 * 1024};

TEST(FirstLine, TakesTheLineAndLeavesTheRestBuffered) {
    for (std::size_t piece : kPieces) {
        SCOPED_TRACE(piece);
        ScriptedInput in("{\"a\":1}\r\nchild input\nmore", piece);
        const auto line = first_line(in);
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(*line, "{\"a\":1}\r");
        EXPECT_EQ(in.rest(), "child input\nmore");
    }
}

TEST(FirstLine, LimitIsEightMebibytesAndTheRefusedByteIsConsumed) {
    const std::string at_limit(kMaxRequestLine, 'x');
    for (std::size_t piece : kLimitPieces) {
        SCOPED_TRACE(piece);
        ScriptedInput ok(at_limit + "\nrest", piece);
        const auto line = first_line(ok);
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(line->size(), kMaxRequestLine);
        EXPECT_EQ(ok.rest(), "rest");

        ScriptedInput over(at_limit + "yz\n", piece);
        const auto refused = first_line(over);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message(), "B_LAUNCH_REQUEST_LIMIT");
        EXPECT_EQ(over.rest(), "z\n");

        // One byte over, even when the line feed follows at once.
        ScriptedInput just_over(at_limit + "y\n", piece);
        EXPECT_FALSE(first_line(just_over).has_value());
        EXPECT_EQ(just_over.rest(), "\n");
    }
}

TEST(FirstLine, EndOfInputBeforeLineFeedIsAnError) {
    for (const std::string input : {"", "{\"complete\":true}"}) {
        SCOPED_TRACE(input);
        ScriptedInput in(input, 3);
        const auto r = first_line(in);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "B_LAUNCH_REQUEST_EOF");
    }
}

TEST(FirstLine, ReadErrorKeepsItsOsCode) {
    ScriptedInput in("partial", 4, 6u);
    const auto r = first_line(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().first_os_code(), 6u);
}

}  // namespace
}  // namespace pnl::request
