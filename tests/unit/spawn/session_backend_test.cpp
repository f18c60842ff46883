// The backend's wiring over real pipes, with the test as the runner: frames
// from the runner become the child's streams and exit code, the caller's
// input and termination become frames to it, and every way the runner can
// fail shows up as a "runner error: " line and exit code -1.
#include <gtest/gtest.h>

#include <thread>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include "protocol/ipc_framed.hpp"
#include "spawn/session_backend.hpp"
#include "tests/support/pipe_fixture.hpp"

namespace pnl::spawn {
namespace {

using protocol::FramedMessage;
using test::connected_pipe;

// The launcher's ends and the runner's ends of the two pipes.
struct Wired : test::PipeTest {
    struct Ends {
        SpawnedProcess spawned;
        os::Pipe runner_reads;   // frames the launcher sent
        os::Pipe runner_writes;  // frames for the launcher
    };
    Ends wire() {
        auto to_runner = connected_pipe(os::PipeDirection::outbound, "to-runner");
        auto from_runner = connected_pipe(os::PipeDirection::inbound, "from-runner");
        auto driver = start_runner_driver(std::move(to_runner.server), std::move(from_runner.server), false, true);
        return {spawn_from_driver(std::move(driver), true), std::move(to_runner.client),
                std::move(from_runner.client)};
    }
};

void send(os::Pipe& pipe, protocol::Message message) {
    protocol::PipeStream stream(pipe);
    ASSERT_TRUE(protocol::write_frame(stream, FramedMessage{protocol::kRunnerProtocolVersion, std::move(message)}));
}

std::string drain(Fifo<Bytes>::Receiver& rx) {
    std::string all;
    for (auto chunk = rx.recv(); chunk; chunk = rx.recv()) all += *chunk;
    return all;
}

std::vector<std::string> tags_until_end(os::Pipe& pipe) {
    std::vector<std::string> tags;
    protocol::PipeStream stream(pipe);
    for (;;) {
        auto frame = protocol::read_frame(stream);
        if (!frame || !*frame) return tags;
        tags.emplace_back(protocol::message_tag((*frame)->message));
    }
}

TEST_F(Wired, TheRunnersEndsBecomeRunnerErrorLinesAndExitCodeMinusOne) {
    struct Case {
        const char* name;
        std::function<void(os::Pipe&)> runner;
        std::string err;
        std::int32_t exit;
    };
    const std::vector<Case> cases = {
        {"closes its pipe without exit", [](os::Pipe& p) { p.close(); },
         "runner error: runner pipe closed before exit\n", -1},
        {"sends an error",
         [](os::Pipe& p) {
             send(p, protocol::ErrorPayload{"child vanished", protocol::ErrorStage::spawn_child, 5});
         },
         "runner error: child vanished\n", -1},
        {"exits normally",
         [](os::Pipe& p) {
             send(p, protocol::OutputPayload{protocol::encode_bytes("warn\n"), protocol::OutputStream::err});
             send(p, protocol::ExitPayload{7, false});
         },
         "warn\n", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ends = wire();
        c.runner(ends.runner_writes);
        EXPECT_EQ(drain(ends.spawned.stderr_rx), c.err);
        EXPECT_EQ(drain(ends.spawned.stdout_rx), "");
        auto code = ends.spawned.exit_rx.recv();
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, c.exit);
        EXPECT_TRUE(ends.spawned.process->has_exited());
    }
}

// More output than every queue on the way holds, while the caller takes
// none: the reader waits instead of overwriting, so all of it arrives.
TEST_F(Wired, ACallerThatFallsBehindLosesNoOutput) {
    constexpr int kFrames = 3 * static_cast<int>(kCallerOutputChunks);
    auto ends = wire();
    std::thread runner([&] {
        for (int i = 0; i < kFrames; ++i) {
            send(ends.runner_writes,
                 protocol::OutputPayload{protocol::encode_bytes(std::to_string(i) + ";"), protocol::OutputStream::out});
        }
        send(ends.runner_writes, protocol::ExitPayload{0, false});
    });
    // Everything the runner can push before it has to wait is on the way.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string want;
    for (int i = 0; i < kFrames; ++i) want += std::to_string(i) + ";";
    EXPECT_EQ(drain(ends.spawned.stdout_rx), want);
    runner.join();
    EXPECT_EQ(*ends.spawned.exit_rx.recv(), 0);
}

TEST_F(Wired, MalformedOutputIsDroppedAndLaterOutputStillFlows) {
    auto ends = wire();
    send(ends.runner_writes, protocol::OutputPayload{"not base64!", protocol::OutputStream::out});
    send(ends.runner_writes, protocol::OutputPayload{protocol::encode_bytes("kept\n"), protocol::OutputStream::out});
    send(ends.runner_writes, protocol::ExitPayload{0, false});
    EXPECT_EQ(drain(ends.spawned.stdout_rx), "kept\n");
    EXPECT_EQ(*ends.spawned.exit_rx.recv(), 0);
}

TEST_F(Wired, InputGoesOutInOrderAndClosingItSendsOneCloseStdin) {
    auto ends = wire();
    auto sender = ends.spawned.process->writer_sender();
    EXPECT_EQ(sender.try_send("one"), SendStatus::sent);
    EXPECT_EQ(sender.try_send("two"), SendStatus::sent);
    sender = {};
    ends.spawned.process->close_stdin();
    // Input after closing fails at once.
    EXPECT_EQ(ends.spawned.process->writer_sender().try_send("late"), SendStatus::closed);

    protocol::PipeStream stream(ends.runner_reads);
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        auto frame = protocol::read_frame(stream);
        ASSERT_TRUE(frame && *frame);
        if (auto* in = std::get_if<protocol::StdinPayload>(&(*frame)->message)) {
            seen.push_back(*protocol::decode_bytes(in->data_b64));
        } else {
            seen.emplace_back(protocol::message_tag((*frame)->message));
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "close_stdin"}));
    send(ends.runner_writes, protocol::ExitPayload{0, false});
    // Dropping the handle terminates, whatever came before.
    ends.spawned.process.reset();
    EXPECT_EQ(tags_until_end(ends.runner_reads), std::vector<std::string>{"terminate"});
}

TEST_F(Wired, TerminateIsSentOnceAndNoCloseStdinFollowsIt) {
    auto ends = wire();
    ends.spawned.process->request_terminate();
    ends.spawned.process->request_terminate();
    ends.spawned.process->terminate();
    send(ends.runner_writes, protocol::ExitPayload{1, false});
    EXPECT_EQ(*ends.spawned.exit_rx.recv(), 1);
    ends.spawned.process.reset();
    EXPECT_EQ(tags_until_end(ends.runner_reads), std::vector<std::string>{"terminate"});
}

// Input handed over just before the termination request is not overtaken
// and dropped: every chunk goes out, then the terminate, and no close_stdin.
TEST_F(Wired, TerminateFollowsTheInputHandedOverBeforeIt) {
    auto ends = wire();
    // Large chunks: the request comes while most of them still wait.
    const std::string padding(64 * 1024, 'x');
    std::vector<std::string> want;
    {
        auto sender = ends.spawned.process->writer_sender();
        for (std::size_t i = 0; i < kInputQueueChunks; ++i) {
            want.push_back("chunk " + std::to_string(i));
            ASSERT_EQ(sender.try_send(want.back() + ":" + padding), SendStatus::sent);
        }
    }
    ends.spawned.process->request_terminate();
    // Input after the request goes nowhere.
    EXPECT_EQ(ends.spawned.process->writer_sender().try_send("late"), SendStatus::closed);
    want.emplace_back("terminate");

    std::vector<std::string> seen;
    protocol::PipeStream stream(ends.runner_reads);
    for (;;) {
        auto frame = protocol::read_frame(stream);
        ASSERT_TRUE(frame) << frame.error().display_chain();
        if (!*frame) break;
        if (auto* in = std::get_if<protocol::StdinPayload>(&(*frame)->message)) {
            const std::string bytes = *protocol::decode_bytes(in->data_b64);
            seen.push_back(bytes.substr(0, bytes.find(':')));
        } else {
            seen.emplace_back(protocol::message_tag((*frame)->message));
        }
        if (seen.back() == "terminate") break;
    }
    EXPECT_EQ(seen, want);
    send(ends.runner_writes, protocol::ExitPayload{1, false});
    EXPECT_EQ(*ends.spawned.exit_rx.recv(), 1);
}

// A runner that reads nothing: the caller's queue fills and stays full, so
// the caller holds its input back. Nothing between the queue and the pipe
// takes input without limit.
TEST_F(Wired, ARunnerThatReadsNothingLeavesTheInputQueueFull) {
    auto ends = wire();
    const std::string chunk(64 * 1024, 'i');
    std::size_t accepted = 0;
    int full_in_a_row = 0;
    for (std::size_t offered = 0; offered < 8 * kInputQueueChunks && full_in_a_row < 10; ++offered) {
        if (ends.spawned.process->writer_sender().try_send(chunk) == SendStatus::sent) {
            ++accepted;
            full_in_a_row = 0;
        } else {
            ++full_in_a_row;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // The queue, the chunk being written and what the pipe's buffers hold.
    EXPECT_EQ(full_in_a_row, 10);
    EXPECT_LT(accepted, kInputQueueChunks + 16);
    // Once the runner reads, all of it arrives, then the terminate.
    ends.spawned.process->request_terminate();
    std::size_t bytes = 0;
    protocol::PipeStream stream(ends.runner_reads);
    for (;;) {
        auto frame = protocol::read_frame(stream);
        ASSERT_TRUE(frame && *frame);
        if (auto* in = std::get_if<protocol::StdinPayload>(&(*frame)->message)) {
            bytes += protocol::decode_bytes(in->data_b64)->size();
            continue;
        }
        EXPECT_EQ(protocol::message_tag((*frame)->message), "terminate");
        break;
    }
    EXPECT_EQ(bytes, accepted * chunk.size());
    send(ends.runner_writes, protocol::ExitPayload{1, false});
}

#ifndef _WIN32
TEST_F(Wired, ASessionThatGoesBeforeItsRunnerEndsTheRunner) {
    // A runner stuck behind input its child never reads reads nothing more:
    // not even the end of its pipes. The session that gives up on it ends it,
    // and one whose runner reported the exit leaves it be.
    for (const bool reported : {false, true}) {
        SCOPED_TRACE(reported ? "exit reported" : "no exit reported");
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::execlp("sleep", "sleep", "5", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        auto to_runner = connected_pipe(os::PipeDirection::outbound, "to-runner");
        auto from_runner = connected_pipe(os::PipeDirection::inbound, "from-runner");
        auto driver = start_runner_driver(std::move(to_runner.server), std::move(from_runner.server), false, true);
        driver.runner = std::make_shared<os::Process>(os::Process::adopt(pid, static_cast<std::uint32_t>(pid)));
        {
            SpawnedProcess spawned = spawn_from_driver(std::move(driver), true);
            if (reported) {
                send(from_runner.client, protocol::ExitPayload{0, false});
                ASSERT_EQ(spawned.exit_rx.recv(), 0);
            }
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (reported) {
            EXPECT_TRUE(WIFEXITED(status)) << "a runner that reported the exit was ended";
        } else {
            ASSERT_TRUE(WIFSIGNALED(status)) << "the runner outlived its session";
            EXPECT_EQ(WTERMSIG(status), SIGKILL);
        }
    }
}
#endif

TEST(ClosureTerminator, SignalsOnlyWhereTheBackendHasThem) {
    int kills = 0;
    ClosureTerminator without([&]() -> Result<void> { ++kills; return {}; }, false);
    const auto refused = without.signal();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().root_message(), std::string(kInterruptUnsupported) + " (os error 50)");
    EXPECT_EQ(kills, 0);
    ClosureTerminator with([&]() -> Result<void> { ++kills; return {}; }, true);
    EXPECT_TRUE(with.signal());
    EXPECT_EQ(kills, 1);
    EXPECT_TRUE(ClosureTerminator(nullptr, false).kill());
}

TEST(SessionBackend, OnlyTheElevatedBackendIsAccepted) {
    WindowsSandboxSessionRequest request;
    request.backend = SandboxBackend::restricted_token;
    const auto result = spawn_windows_sandbox_session_existing_only(request, SessionPlatform{});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().has_code(kElevatedBackendRequired));
}

}  // namespace
}  // namespace pnl::spawn
