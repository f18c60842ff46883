// The transport's decisions without a runner: which failures get a second
// start and with which credentials, the detail codes of a failed start, the
// pipe names and descriptor, and connecting a pipe within its time limit
// only from the runner's own process.
#include <gtest/gtest.h>

#include <thread>

#include "common/channel.hpp"
#include "os/io_error.hpp"
#include "os/process_id.hpp"
#include "spawn/runner_transport.hpp"
#include "tests/support/pipe_fixture.hpp"

namespace pnl::spawn {
namespace {

using namespace std::chrono_literals;

// Wraps a runner's error frame the way the transport does, so the retry and detail cases below get
// the same kind of error a failed start would give; only the stage and the code change from case
// to case.
Error startup(protocol::ErrorStage stage, std::optional<std::uint32_t> code) {
    return runner_startup_error(protocol::ErrorPayload{"no", stage, code});
}

// Only three kinds of failure earn a second start: a service already running (same credentials
// again), a logon failure or disabled account (renewed credentials), and a child start that failed
// with 1326 or 1312 (renewed), unless the program lives under WindowsApps. Any other code, stage
// or plain error ends after the first attempt.
TEST(RetryRunnerSpawnOnce, SecondStartOnlyWhereNewCredentialsOrTheSameOnesCanHelp) {
    const std::vector<std::string> plain = {R"(C:\app\node.exe)", "main.js"};
    const std::vector<std::string> store_app = {R"(C:\Program Files\WindowsApps\Pkg\node.exe)"};
    struct Case {
        const char* name;
        Error first;
        std::vector<std::string> command;
        // The credentials of each attempt, in order ("" when none was made).
        std::vector<std::string> attempts;
        // How many times the renewal callback ran; zero for a retry that reuses the old
        // credentials.
        int refreshes;
    };
    const std::vector<Case> cases = {
        {"service already running: same credentials", runner_logon_error(kErrorServiceAlreadyRunning), plain,
         {"old", "old"}, 0},
        {"logon failure: renewed", runner_logon_error(kErrorLogonFailure), plain, {"old", "new"}, 1},
        {"account disabled: renewed", runner_logon_error(kErrorAccountDisabled), plain, {"old", "new"}, 1},
        {"other logon failure: none", runner_logon_error(5), plain, {"old"}, 0},
        {"child start with 1326: renewed", startup(protocol::ErrorStage::spawn_child, kErrorLogonFailure), plain,
         {"old", "new"}, 1},
        {"child start with 1312: renewed", startup(protocol::ErrorStage::spawn_child, kErrorNoSuchLogonSession),
         plain, {"old", "new"}, 1},
        {"1312 for a program under WindowsApps: none",
         startup(protocol::ErrorStage::spawn_child, kErrorNoSuchLogonSession), store_app, {"old"}, 0},
        {"1326 while reading the request: none", startup(protocol::ErrorStage::read_spawn_request, kErrorLogonFailure),
         plain, {"old"}, 0},
        {"child start without a code: none", startup(protocol::ErrorStage::spawn_child, std::nullopt), plain,
         {"old"}, 0},
        {"a plain failure: none", Error("pipe trouble"), plain, {"old"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> attempts;
        int refreshes = 0;
        // Every attempt fails with a copy of the case's error, so the result is always a failure
        // and only the recorded passwords show whether a second start was made and with what.
        const RunnerAttempt attempt = [&](const sandbox::SandboxCreds& creds) -> Result<RunnerTransport> {
            attempts.push_back(creds.password);
            return pnl::unexpected(Error(c.first));
        };
        // Renewal always succeeds with "new", so an attempts list of {"old", "new"} means renewed
        // credentials were used, while {"old", "old"} means a retry without renewal.
        const CredsRefresh refresh = [&]() -> Result<sandbox::SandboxCreds> {
            ++refreshes;
            return sandbox::SandboxCreds{"TolvaBOffline", "new"};
        };
        // Example: for a logon failure 1326 the first attempt records "old" and fails, the refresh
        // is called once and returns "new", and the second attempt records "new" and fails, so the
        // result is a failure with attempts {"old", "new"} and refreshes 1.
        const auto result = retry_runner_spawn_once({"TolvaBOffline", "old"}, c.command, attempt, refresh);
        EXPECT_FALSE(result);
        EXPECT_EQ(attempts, c.attempts);
        EXPECT_EQ(refreshes, c.refreshes);
    }
}

// When renewal itself fails, that failure becomes the result and the start is not repeated with
// the old credentials.
TEST(RetryRunnerSpawnOnce, ARefusedRenewalIsTheResultAndNoSecondStartIsMade) {
    int attempts = 0;
    const auto result = retry_runner_spawn_once(
        {"TolvaBOffline", "old"}, {"node.exe"},
        [&](const sandbox::SandboxCreds&) -> Result<RunnerTransport> {
            ++attempts;
            return pnl::unexpected(runner_logon_error(kErrorLogonFailure));
        },
        [] { return Result<sandbox::SandboxCreds>(fail("B_EXISTING_SANDBOX_LOGIN_FAILED_NO_REPAIR")); });
    ASSERT_FALSE(result);
    // The root message is the renewal's own error, not the logon error of the first attempt.
    EXPECT_EQ(result.error().root_message(), "B_EXISTING_SANDBOX_LOGIN_FAILED_NO_REPAIR");
    EXPECT_EQ(attempts, 1);
}

// Each start failure maps to a detail kind plus its Windows code where there is one. Context added
// on top, such as a handshake stage, does not hide the detail underneath, and an error with no OS
// code or runner stage gets no detail at all.
TEST(SandboxStartErrorDetails, EachStartFailureHasItsDetail) {
    struct Case {
        const char* name;
        Error error;
        std::optional<StartErrorDetail> want;
    };
    const std::vector<Case> cases = {
        {"logon", runner_logon_error(1326), StartErrorDetail{kLogonDetail, 1326}},
        {"logon under a stage", runner_logon_error(1331).context(Code{kHandshakeStage}),
         StartErrorDetail{kLogonDetail, 1331}},
        {"read request", startup(protocol::ErrorStage::read_spawn_request, std::nullopt),
         StartErrorDetail{kRunnerReadRequestDetail, std::nullopt}},
        {"spawn child", startup(protocol::ErrorStage::spawn_child, 2), StartErrorDetail{kRunnerSpawnChildDetail, 2}},
        {"write ready", startup(protocol::ErrorStage::write_spawn_ready, 232),
         StartErrorDetail{kRunnerWriteReadyDetail, 232}},
        {"I/O", Error::from_os("connect pipe", 995).context("connect pipe-in"), StartErrorDetail{kIoDetail, 995}},
        {"plain", Error("runner pipe closed before spawn_ready"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sandbox_start_error_details(c.error), c.want);
    }
    // The runner's stage appears by its protocol name, and its code is appended as "(Windows error
    // N)".
    EXPECT_EQ(runner_startup_error(protocol::ErrorPayload{"boom", protocol::ErrorStage::spawn_child, 5}).message(),
              "runner failed during SpawnChild: boom (Windows error 5)");
    EXPECT_EQ(runner_logon_error(1326).message(), "CreateProcessWithLogonW failed: 1326");
}

// The pipe id is written in lowercase hex with no leading zeros: 0 gives "0", 0xabc gives "abc",
// and the all-ones 128-bit value gives 32 'f's. The suffix is appended as given, even when it is
// empty.
TEST(RunnerPipes, NamesDescriptorAndCommandLine) {
    EXPECT_EQ(pipe_name_for(0, "-in"), R"(\\.\pipe\quarn-runner-0-in)");
    EXPECT_EQ(pipe_name_for(0xabc, "-out"), R"(\\.\pipe\quarn-runner-abc-out)");
    EXPECT_EQ(pipe_name_for(~static_cast<unsigned __int128>(0), ""),
              R"(\\.\pipe\quarn-runner-)" + std::string(32, 'f'));
    // Two pairs never share a name, and each out name is its in name with the three-character
    // "-in" replaced by "-out".
    const auto a = pipe_pair();
    const auto b = pipe_pair();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->in, b->in);
    EXPECT_EQ(a->in.substr(0, a->in.size() - 3) + "-out", a->out);
    // The descriptor grants generic access to the one SID it is given.
    EXPECT_EQ(runner_pipe_sddl("S-1-5-21-7-7-7-1001"), "D:(A;;GA;;;S-1-5-21-7-7-7-1001)");
    // The runner path is quoted because it may contain spaces, while the pipe names go in unquoted
    // after their flags.
    EXPECT_EQ(runner_command_line(R"(C:\a b\quarn-command-runner.exe)", {R"(\\.\pipe\x-in)", R"(\\.\pipe\x-out)"}),
              R"("C:\a b\quarn-command-runner.exe" --pipe-in=\\.\pipe\x-in --pipe-out=\\.\pipe\x-out)");
    // WindowsApps is matched without regard to case, and only as a whole path component, so
    // "WindowsAppsX" does not count.
    EXPECT_TRUE(command_targets_windows_apps({R"(C:\Program Files\windowsapps\x\node.exe)"}));
    EXPECT_FALSE(command_targets_windows_apps({R"(C:\WindowsAppsX\node.exe)"}));
    // The lowercase variable name with "stage-v1" is accepted, while the uppercase name with
    // "stage-v2" is not.
    EXPECT_TRUE(is_git_once_environment({{"tolva_b_git_once_process_mode", "stage-v1"}}));
    EXPECT_FALSE(is_git_once_environment({{"TOLVA_B_GIT_ONCE_PROCESS_MODE", "stage-v2"}}));
}

struct ConnectPipe : test::PipeTest {};

// Nobody ever opens this pipe, so the connect can only end through the 200ms limit. Finishing well
// under 5s shows that the blocked connect was cancelled rather than left waiting.
TEST_F(ConnectPipe, ARunnerThatNeverConnectsTimesOutAndTheConnectIsCancelled) {
    auto server = os::create_named_pipe(test::unique_pipe_name("never"), os::PipeDirection::outbound,
                                        test::kTestPipeSddl);
    ASSERT_TRUE(server);
    const auto started = std::chrono::steady_clock::now();
    const auto result = connect_pipe_with_timeout(*server, os::current_process_id(), "pipe-in", 200ms);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "timed out after 200ms connecting runner pipe-in");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// The cancel can come in the instant before the connect thread is inside
// its blocking call, where there is nothing yet to cancel: that connect
// must still give up at once rather than wait for a client for ever.
TEST_F(ConnectPipe, AConnectCancelledBeforeItBeginsGivesUpAtOnce) {
    auto server = os::create_named_pipe(test::unique_pipe_name("early-cancel"), os::PipeDirection::outbound,
                                        test::kTestPipeSddl);
    ASSERT_TRUE(server);
    // With no connect pending, the cancel reports not-found, yet it must still be remembered by
    // the server.
    const auto cancelled = server->cancel_connect();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().first_os_code(), os::kErrorNotFound);
    auto [done_tx, done_rx] = OneShot<Result<void>>::make();
    // The connect runs on its own thread and hands its result through a one-shot channel, so the
    // test can wait for it with a time limit instead of blocking for ever.
    std::thread connecting([&server, tx = std::move(done_tx)]() mutable { tx.send(server->connect()); });
    auto connected = done_rx.recv_for(5s);
    // An empty receive means that after 5s the connect was still waiting for a client.
    if (!connected) {
        // Still blocked: free it so that the test can end, and fail.
        (void)server->cancel_connect();
        connecting.join();
        FAIL() << "a connect cancelled before it began still waited for a client";
    }
    connecting.join();
    ASSERT_FALSE(*connected);
    // The remembered cancel makes the connect end as aborted.
    EXPECT_EQ(connected->error().first_os_code(), os::kErrorOperationAborted);
}

// The client is opened from this same process before the connect, so its pid is the current one.
// Giving self + 1 as the runner's pid makes the check refuse the client.
TEST_F(ConnectPipe, OnlyTheRunnersOwnProcessIsAccepted) {
    for (const bool own : {true, false}) {
        SCOPED_TRACE(own ? "the runner" : "another process");
        const std::string name = test::unique_pipe_name("pid");
        auto server = os::create_named_pipe(name, os::PipeDirection::outbound, test::kTestPipeSddl);
        ASSERT_TRUE(server);
        auto client = os::open_named_pipe(name, os::PipeAccess::read);
        ASSERT_TRUE(client);
        const std::uint32_t self = os::current_process_id();
        const auto result = connect_pipe_with_timeout(*server, own ? self : self + 1, "pipe-out", 5s);
        if (own) {
            EXPECT_TRUE(result) << result.error().display_chain();
        } else {
            ASSERT_FALSE(result);
            // The innermost message names both pids, while the outermost one is the context
            // "connect pipe-out".
            EXPECT_EQ(result.error().messages().back(), "named pipe client pid " + std::to_string(self) +
                                                            " did not match runner pid " + std::to_string(self + 1));
            // Refused by this side, not by the system: the permission-denied
            // kind, and no Windows error number for the diagnostics to show.
            EXPECT_EQ(os::io_error_kind(result.error()), os::IoErrorKind::permission_denied);
            EXPECT_FALSE(result.error().first_os_code());
            EXPECT_EQ(result.error().message(), "connect pipe-out");
        }
    }
}

}  // namespace
}  // namespace pnl::spawn
