/*
 * Tests how a launcher Error chain becomes a stage code and a one-line report, and that run
 * rejects malformed argument vectors. code searches every layer, including codes embedded in a
 * layer's text, and picks the stage that comes first in its own table, not the outermost one.
 * report prints that stage, or B_LAUNCH_FAILED, and adds the I/O tag and OS number when the chain
 * holds an OS error.
 */
#include "launcher/diagnostics.hpp"

#include <gtest/gtest.h>

#include "launcher/main.hpp"

namespace pnl::launcher {
namespace {

Error chain(std::initializer_list<const char*> outermost_first) {
    std::vector<const char*> layers(outermost_first);
    // Layers are listed outermost first, so the last one becomes the innermost message and each
    // earlier one is wrapped around it in reverse order.
    Error e(layers.back());
    for (auto it = layers.rbegin() + 1; it != layers.rend(); ++it) e.context(*it);
    return e;
}

TEST(Diagnostics, FirstCodeInTableOrderWinsWhereverItStands) {
    struct Row {
        const char* name;
        Error error;
        std::string_view code;
    };
    const Row rows[] = {
        {"inner handshake beats outer session", chain({"B_LAUNCH_SESSION_STAGE", "B_LAUNCH_HANDSHAKE_STAGE", "x"}), kHandshakeStage},
        {"token text from the runner", chain({"B_LAUNCH_SESSION_STAGE", "runner said: B_LAUNCH_TOKEN_STAGE failed"}), kTokenStage},
        {"input stage", chain({"B_LAUNCH_INPUT_STAGE", "B_LAUNCH_REQUEST_LIMIT"}), kInputStage},
        {"policy beats input", chain({"B_LAUNCH_INPUT_STAGE", "B_LAUNCH_POLICY_STAGE"}), kPolicyStage},
        {"location as the message itself", chain({"B_LAUNCH_LOCATION_STAGE"}), kLocationStage},
        {"no code", chain({"B_LAUNCH_ARGUMENTS"}), kFailed},
        {"detail codes are not stages", chain({"B_LAUNCH_FILE_SIZE"}), kFailed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(code(row.error), row.code);
    }
}

TEST(Diagnostics, ReportCarriesTheOutermostOsCode) {
    Error io = Error::from_os("read standard input", 109);
    io.context("B_LAUNCH_INPUT_STAGE");
    EXPECT_EQ(report(io), "B_LAUNCH_INPUT_STAGE B_LAUNCH_IO win32=109");

    Error nested = Error::from_os("open", 2);
    nested.context("outer os failure");
    // A context that is no stage name leaves the stage at B_LAUNCH_FAILED, while the OS number
    // still appears.
    EXPECT_EQ(report(nested), "B_LAUNCH_FAILED B_LAUNCH_IO win32=2");

    // With no OS error the line is the stage alone, and the detail code inside the chain is
    // dropped.
    EXPECT_EQ(report(chain({"B_LAUNCH_INPUT_STAGE", "B_LAUNCH_REQUEST_EOF"})), "B_LAUNCH_INPUT_STAGE");
    // The chain's own words never reach the line.
    EXPECT_EQ(report(chain({"B_LAUNCH_ARGUMENTS"})), "B_LAUNCH_FAILED");
}

TEST(Driver, ArgumentVectorMustBeExactlyOneMode) {
    // Matching is exact: no mode, both modes, other letter case, an extra empty argument and a
    // trailing space are all refused.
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
