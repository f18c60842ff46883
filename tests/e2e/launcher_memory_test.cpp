// The launcher when memory runs out before the session: the step whose
// allocation failed ends the launch like any failure of that step, with its
// diagnostic line and exit code 1, not with "terminate called ..." and a
// signal. The program is the launcher under a memory cap
// (memory_capped_launch.cpp).
#include <gtest/gtest.h>

#include "tests/e2e/launcher.hpp"
#include "tests/support/request_fixture.hpp"

namespace pnl::test {
namespace {

RunResult launch_capped(std::size_t cap_bytes, std::string input) {
    return run_process(program_argv("memory-capped-launch", {"--check-stdin"}),
                       {.stdin_bytes = std::move(input), .env = {{"LAUNCH_TEST_MEMORY_CAP", std::to_string(cap_bytes)}}});
}

// About 6.5 MiB of objects, a binary tree 19 levels deep with empty objects
// as leaves: a few bytes of line each, many times that once decoded. (A
// tree rather than one flat array: the JSON library, releasing a flat array
// of millions of values, asks for memory in proportion to it, inside a
// destructor, which under the same cap ends the process from within the
// library.)
std::string tiny_objects_line() {
    std::string node = "{}";
    for (int depth = 1; depth <= 19; ++depth) node = "{\"a\":" + node + ",\"b\":" + node + "}";
    return node + "\n";
}

TEST(LauncherMemory, AnAllocationFailureEndsAsItsStagesLine) {
    const std::string tiny = tiny_objects_line();
    struct Row {
        const char* name;
        std::size_t cap;
        const std::string* input;
    };
    const Row rows[] = {
        // The line fits; its decoded form does not.
        {"decoding", 64u << 20, &tiny},
        // Not even the line fits.
        {"reading the line", 4u << 20, &tiny},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto r = launch_capped(row.cap, *row.input);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "B_LAUNCH_INPUT_STAGE\n");
        EXPECT_EQ(r.out, "");
    }
}

// The same cap leaves an ordinary request alone, so the refusals above are
// the cap's doing and not the program's.
TEST(LauncherMemory, TheCapLeavesAnOrdinaryRequestAlone) {
    const auto r = launch_capped(64u << 20, request_line(example_request()));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.size(), 116u);
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace pnl::test
