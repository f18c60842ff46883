#include "common/error.hpp"

#include <gtest/gtest.h>

namespace pnl {
namespace {

struct LogonFailure {
    std::uint32_t code;
};

Result<int> root_failure() { return pnl::unexpected(Error::from_os("open C:\\x", 5).with_payload(LogonFailure{1326})); }

Result<int> middle() {
    TRY_ASSIGN_CONTEXT(const int v, root_failure(), "middle step");
    return v + 1;
}

Result<void> outer() {
    TRY_CONTEXT(middle(), "OUTER_STAGE");
    return {};
}

TEST(Error, ContextChainsOutermostFirstAndKeepsOsCodeAndPayloads) {
    const auto r = outer();
    ASSERT_FALSE(r.has_value());
    const auto messages = r.error().messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], "OUTER_STAGE");
    EXPECT_EQ(messages[1], "middle step");
    EXPECT_EQ(messages[2], "open C:\\x (os error 5)");
    EXPECT_EQ(r.error().first_os_code(), 5u);
    ASSERT_NE(r.error().find<LogonFailure>(), nullptr);
    EXPECT_EQ(r.error().find<LogonFailure>()->code, 1326u);
    EXPECT_EQ(r.error().find<int>(), nullptr);
    EXPECT_EQ(r.error().display_chain(), "OUTER_STAGE: middle step: open C:\\x (os error 5)");
}

// Two OS codes in one chain, so that a search from the root outward (or one
// that keeps the last code it meets) gives the wrong one.
TEST(Error, FirstOsCodeIsTheOutermostOne) {
    Error e = Error::from_os("read runner pipe", 109);
    e.context("read spawn-ready reply");
    e.context_os("cancel the connect", 6);
    e.context("B_LAUNCH_HANDSHAKE_STAGE");
    EXPECT_EQ(e.first_os_code(), 6u);
    EXPECT_EQ(e.display_chain(),
              "B_LAUNCH_HANDSHAKE_STAGE: cancel the connect (os error 6): read spawn-ready reply: "
              "read runner pipe (os error 109)");
    EXPECT_EQ(Error("plain").first_os_code(), std::nullopt);
}

// A code counts only where it was attached as one. Messages quote outside
// text (paths, keys, lines of a request), which may spell any code.
TEST(Error, CodesAreFoundOnlyWhereAttached) {
    struct Row {
        const char* name;
        Error error;
        bool has_stage;
    };
    const Row rows[] = {
        {"attached as context", Error("open C:\\x (os error 2)").context(Code{"STAGE_A"}), true},
        {"the root itself", Error(Code{"STAGE_A"}), true},
        {"deep inside", Error(Code{"STAGE_A"}).context("outer").context(Code{"STAGE_B"}), true},
        {"quoted in a message", Error("open C:\\STAGE_A (os error 2)"), false},
        {"a whole message of the same text", Error("STAGE_A").context("outer"), false},
        {"another code containing it", Error(Code{"STAGE_A_MORE"}), false},
        {"an OS failure naming it", Error::from_os("STAGE_A", 5), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.error.has_code("STAGE_A"), row.has_stage);
    }
    // A code displays as its text, like any layer.
    EXPECT_EQ(Error(Code{"STAGE_A"}).context("outer").display_chain(), "outer: STAGE_A");
}

}  // namespace
}  // namespace pnl
