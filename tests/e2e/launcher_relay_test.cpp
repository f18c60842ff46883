// Whole sessions, natively and under Wine: the launcher starts our command
// runner as the sandbox account, the runner starts the real Node.js with
// the bootstrap script, and the child's streams and exit code come back
// through the launcher. A misbehaving runner in the runner's place shows
// each way a start or a session can fail.
#include <gtest/gtest.h>

#include "tests/e2e/session_machine.hpp"

namespace pnl::test {
namespace {

using namespace std::chrono_literals;

// Node's pipes may be written asynchronously: scripts set exitCode and let
// the event loop end rather than calling process.exit with output pending.
constexpr std::string_view kEcho = R"(
process.stdin.once('data', (d) => {
  process.stdout.write(d);
  process.stderr.write('seen ' + d.length + '\n');
  process.exitCode = 0;
  process.stdin.pause();
  process.stdin.unref();
});
)";
constexpr std::string_view kExit3 = "process.stdout.write('three\\n'); process.exitCode = 3;\n";
constexpr std::string_view kInterleaved = R"(
for (let i = 0; i < 5; i++) { process.stdout.write('o' + i + ';'); process.stderr.write('e' + i + ';'); }
)";
constexpr std::string_view kForever = "setInterval(() => {}, 1000);\n";
constexpr std::string_view kFlood = R"(
const block = Buffer.alloc(65536, 120);
const more = () => { while (process.stdout.write(block)) {} process.stdout.once('drain', more); };
more();
)";

struct Case {
    const char* name;
    std::string_view bootstrap;
    std::string input;
    RunOptions options;
    std::string out;
    std::string err;
    int exit_code;
};

RunOptions keep_stdin_open() {
    RunOptions options;
    options.close_stdin = false;
    return options;
}

TEST(LauncherRelay, TheChildsStreamsAndExitCodeComeBackThroughTheLauncher) {
    RunOptions unread = keep_stdin_open();
    unread.stdout_unread = true;
    const std::vector<Case> cases = {
        {"echoes a line of input", kEcho, "hello\n", keep_stdin_open(), "hello\n", "seen 6\n", 0},
        {"exit code 3", kExit3, "", keep_stdin_open(), "three\n", "B_LAUNCH_CHILD_NONZERO\n", 3},
        {"both streams in order per stream", kInterleaved, "", keep_stdin_open(), "o0;o1;o2;o3;o4;", "e0;e1;e2;e3;e4;",
         0},
        // The end of the launcher's input asks the child to terminate.
        {"input closed after the request line", kForever, "", RunOptions{}, "", "B_LAUNCH_CHILD_NONZERO\n", 1},
        {"standard output not read", kFlood, "", unread, "", "B_LAUNCH_SESSION_STAGE\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionMachine machine(c.bootstrap);
        const auto r = machine.run(c.input, c.options);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.exit_code, c.exit_code);
    }
}

// The desktop application writes 16 MiB at once after the request line; the
// child counts what arrives. Every run gets all of it: the launcher slows the
// application's writes while the child catches up, instead of failing.
constexpr std::string_view kCountInput = R"(
let n = 0;
process.stdin.on('data', (d) => {
  n += d.length;
  if (n >= 16 * 1024 * 1024) {
    process.stdout.write('got ' + n + '\n');
    process.exitCode = 0;
    process.stdin.pause();
    process.stdin.unref();
  }
});
)";

TEST(LauncherRelay, SixteenMebibytesInOneWriteArriveWholeEveryTime) {
    SessionMachine machine(kCountInput);
    const std::string input(16 * 1024 * 1024, 'i');
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE(run);
        RunOptions options = keep_stdin_open();
        options.timeout = 60s;
        const auto r = machine.run(input, options);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.out, "got 16777216\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 0);
    }
}

TEST(LauncherRelay, AMisbehavingRunnerEndsTheStartOrTheSessionWithItsCode) {
    struct RunnerCase {
        const char* mode;
        std::string out;
        std::string err;
        int exit_code;
    };
    const std::vector<RunnerCase> cases = {
        {"output-first", "", "B_LAUNCH_HANDSHAKE_STAGE\n", 1},
        {"close-early", "", "B_LAUNCH_HANDSHAKE_STAGE\n", 1},
        {"error", "", "B_LAUNCH_HANDSHAKE_STAGE B_LAUNCH_RUNNER_SPAWN_CHILD win32=5\n", 1},
        // Refused by the launcher itself: no Windows error number to show.
        {"other-process", "", "B_LAUNCH_PIPE_CONNECT_STAGE\n", 1},
        {"oversized-output", "", "B_LAUNCH_SESSION_STAGE\n", 1},
        // A runner that dies is the child's failure: -1, as 255 to a POSIX parent.
        {"die-without-exit", "partial\n", "runner error: runner pipe closed before exit\nB_LAUNCH_CHILD_NONZERO\n",
         255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        SessionMachine machine(kForever, Runner::misbehaving);
        const auto r = machine.run("", keep_stdin_open(),
                                   {{"LAUNCH_TEST_RUNNER_MODE", c.mode}, {"LAUNCH_TEST_RUNNER_CODE", "5"}});
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.exit_code, c.exit_code);
    }
}

// The first frame is announced larger than the pipe holds and stalls in its
// body: the handshake's 15 seconds still hold.
TEST(LauncherRelay, ARunnerThatStallsInsideItsFirstFrameIsGivenUpAfterFifteenSeconds) {
    SessionMachine machine(kForever, Runner::misbehaving);
    const auto r = machine.run("", keep_stdin_open(), {{"LAUNCH_TEST_RUNNER_MODE", "stall-ready"}});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.err, "B_LAUNCH_HANDSHAKE_STAGE\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_GE(r.elapsed, 15s);
    EXPECT_LT(r.elapsed, 25s);
}

TEST(LauncherRelay, ARunnerThatNeverConnectsIsGivenUpAfterFifteenSeconds) {
    SessionMachine machine(kForever, Runner::misbehaving);
    const auto r = machine.run("", keep_stdin_open(), {{"LAUNCH_TEST_RUNNER_MODE", "never-connect"}});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.err, "B_LAUNCH_PIPE_CONNECT_STAGE\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_GE(r.elapsed, 15s);
}

}  // namespace
}  // namespace pnl::test
