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

TEST(Error, FirstOsCodeIsTheOutermostOne) {
    Error inner = Error::from_os("read", 109);
    inner.context("wrapped");
    EXPECT_EQ(inner.first_os_code(), 109u);
    EXPECT_EQ(Error("plain").first_os_code(), std::nullopt);
}

}  // namespace
}  // namespace pnl
