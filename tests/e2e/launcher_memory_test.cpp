// The launcher when memory runs out before the session: the step whose
// allocation failed ends the launch like any failure of that step, with its
// diagnostic line and exit code 1, not with "terminate called ..." and a
// signal. The program is the launcher under a memory cap
// (memory_capped_launch.cpp).
#include <gtest/gtest.h>

#include <optional>

#include "tests/e2e/launcher.hpp"
#include "tests/support/request_fixture.hpp"

namespace pnl::test {
namespace {

RunResult launch_capped(std::optional<std::size_t> cap_bytes, std::string input) {
    RunOptions options{.stdin_bytes = std::move(input)};
    if (cap_bytes) options.env = {{"LAUNCH_TEST_MEMORY_CAP", std::to_string(*cap_bytes)}};
    return run_process(program_argv("memory-capped-launch", {"--check-stdin"}), options);
}

// A valid request of about 6 MiB: a tool server whose settings hold one
// long text. Reading it takes the 8 MiB line buffer; decoding adds the
// request's own copy of the configuration.
std::string large_request_line() {
    auto request = example_request();
    request["providerConfig"]["mcp"]["notes"] = {{"text", std::string(6u << 20, 'x')}};
    return request_line(request);
}

TEST(LauncherMemory, AnAllocationFailureEndsAsItsStagesLine) {
    const std::string line = large_request_line();
    // Without a cap the request passes: a refusal below is the cap's doing.
    const auto uncapped = launch_capped(std::nullopt, line);
    ASSERT_EQ(uncapped.exit_code, 0) << uncapped.err;
    ASSERT_EQ(uncapped.out.size(), 116u);

    struct Row {
        const char* name;
        std::size_t cap;
    };
    const Row rows[] = {
        {"decoding: the line fits, the decoded request does not", 12u << 20},
        {"reading: not even the line fits", 2u << 20},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto r = launch_capped(row.cap, line);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "B_LAUNCH_INPUT_STAGE\n");
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
}  // namespace pnl::test
