// The driver's own decisions, before the request is read.
#include "launcher/main.hpp"

#include <gtest/gtest.h>

#include "launcher/diagnostics.hpp"

namespace pnl::launcher {
namespace {

TEST(Driver, ArgumentVectorMustBeExactlyOneMode) {
    const std::vector<std::vector<std::string>> rows = {
        {}, {"--check-stdin", "--session-stdin"}, {"--Check-Stdin"}, {"--check-stdin", ""}, {"--session-stdin "},
    };
    for (const auto& args : rows) {
        SCOPED_TRACE(testing::PrintToString(args));
        // These return before standard input is touched; a read would block
        // this test on the terminal or fail on a closed stream.
        const auto r = run(args);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "B_LAUNCH_ARGUMENTS");
        EXPECT_EQ(report(r.error()), "B_LAUNCH_FAILED");
    }
}

}  // namespace
}  // namespace pnl::launcher
