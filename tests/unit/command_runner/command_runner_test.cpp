// The built command runner, started as the launcher starts it: two pipes
// that the test serves, a spawn_request, and the frames that come back. The
// child is runner-test-child (and natively also Node.js). Natively through
// the host layer; the Windows build runs the real runner under Wine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "command_runner/arguments.hpp"
#include "command_runner/runner.hpp"
#include "os/child_process.hpp"
#include "os/desktop.hpp"
#include "os/command_line.hpp"
#include "os/env.hpp"
#include "os/process.hpp"
#include "protocol/ipc_framed.hpp"
#include "tests/support/pipe_fixture.hpp"
#include "tests/support/platform.hpp"
#include "tests/support/scratch_drive.hpp"

namespace pnl::test {
namespace {

using namespace std::chrono_literals;
using protocol::ErrorStage;
using protocol::FramedMessage;
using protocol::Message;

// Longer than any case takes; a runner still running then is killed so that
// the test fails instead of hanging.
constexpr auto kCaseLimit = 30s;

// What the runner sent, in order.
struct Transcript {
    // Every decoded message in arrival order, SpawnReady, output, exit and error alike.
    std::vector<Message> frames;
    // out and err are the base64-decoded output payloads joined per stream, so a reply split over
    // several frames compares as one string.
    std::string out;
    std::string err;
    // Counts only standard-output frames, so a test can check that a large output was split.
    std::size_t out_frames = 0;
    // The largest single decoded payload on either stream, checked against
    // runner::kOutputChunkBytes.
    std::size_t largest_output = 0;
    // If more than one exit or error payload arrives, the later one overwrites the earlier.
    std::optional<protocol::ExitPayload> exit;
    std::optional<protocol::ErrorPayload> error;
    std::optional<std::uint32_t> ready_pid;
};

// Kills a runner that is still running at the limit.
class Watchdog {
public:
    // The thread starts at once and sleeps on done_cv_ for at most kCaseLimit; if done_ is still
    // false when that time runs out, it ends the runner with exit code 99. The runner is held by
    // reference, so the Child must outlive this Watchdog, as the fixture's runner_ does for each
    // local watchdog.
    explicit Watchdog(os::Child& runner) : thread_([this, &runner] {
        std::unique_lock lock(mutex_);
        if (!done_cv_.wait_for(lock, kCaseLimit, [this] { return done_; })) (void)runner.terminate(99);
    }) {}
    // done_ is set under the mutex before the notify, so the waiting thread either sees it on
    // waking or never starts its wait; join then returns without the runner being terminated.
    ~Watchdog() {
        {
            const std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    // Declared last so that the mutex, the condition variable and done_ already exist when the
    // constructor's thread starts using them.
    std::thread thread_;
};

// Each test gets a fresh scratch drive, its own desktop and a program folder; start_runner must
// run before send or read_all, which use the pipes it sets up.
class CommandRunnerTest : public ::testing::Test {
public:
    CommandRunnerTest() {
#ifdef _WIN32
        // On Windows the programs sit beside the test executable, so bin_ is that executable's
        // folder.
        const std::string self = os::current_exe_path().value();
        bin_ = self.substr(0, self.find_last_of('\\'));
#else
        // The programs and Node.js are reached through drives of their own.
        const auto bin = std::filesystem::read_symlink("/proc/self/exe").parent_path();
        // Appends to the scratch drive's drives file, mapping B to the test binary's folder and N
        // to /usr/bin, so program() can return paths on B: and the Node tests can name N:\node.
        std::ofstream(std::filesystem::path(drive_.machine()) / "drives", std::ios::app)
            << "B=" << bin.string() << "\nN=" << std::filesystem::path("/usr/bin").string() << "\n";
        bin_ = "B:";
#endif
        // The desktop every confined child is asked to run on: the runner
        // refuses a confinement without one.
        static int made = 0;
        // The process id and a per-process counter keep names apart across fixtures and across
        // test processes run together; the third fixture in process 4120 gets
        // "pnl-test-desktop-4120-3".
        desktop_name_ = "pnl-test-desktop-" + std::to_string(os::current_process_id()) + "-" + std::to_string(++made);
        // Everyone, full access: written in the grammar the host layer reads too.
        auto descriptor = os::security_descriptor_from_sddl("D:(A;;0x10000000;;;S-1-1-0)");
        // A failure here is only recorded; the fixture carries on and desktop_ stays
        // default-constructed.
        EXPECT_TRUE(descriptor) << descriptor.error().display_chain();
        constexpr std::uint32_t kGenericAll = 0x10000000;
        if (descriptor) {
            // The desktop is held in desktop_ for as long as the fixture lives, under the name
            // every child_request gives.
            auto desktop = os::create_desktop(desktop_name_, kGenericAll, *descriptor);
            EXPECT_TRUE(desktop) << desktop.error().display_chain();
            if (desktop) desktop_ = std::move(*desktop);
        }
    }

    // Joins bin_ and the name with a backslash and adds ".exe" only on Windows: natively
    // "B:\runner-test-child", on Windows "<folder>\runner-test-child.exe".
    [[nodiscard]] std::string program(std::string_view name) const {
        return bin_ + "\\" + std::string(name) + (kWindows ? ".exe" : "");
    }

    // A request for runner-test-child with these arguments.
    [[nodiscard]] protocol::SpawnRequest child_request(std::vector<std::string> args) const {
        protocol::SpawnRequest request;
        request.command = {program("runner-test-child")};
        request.command.insert(request.command.end(), args.begin(), args.end());
        // The child starts in the drive's root.
        request.cwd = drive_.win("");
        // The request's environment holds RUNNER_TEST_GIVEN, which the "env" cases read back.
        request.env = {{"RUNNER_TEST_GIVEN", "given"}};
        // SystemRoot and windir are copied only on Windows and only when set; natively the
        // environment stays the single given variable.
        for (const char* name : {"SystemRoot", "windir"}) {
            if (auto value = os::env_var(name); value && kWindows) request.env[name] = *value;
        }
        request.quarn_home = drive_.win(".sandbox");
        request.real_quarn_home = drive_.win("");
        // The child gets an input pipe, so the StdinPayload and CloseStdin frames the tests send
        // reach it.
        request.stdin_open = true;
        request.private_desktop_name = desktop_name_;
        return request;
    }

    // Starts the runner (or a stand-in) on two fresh pipes and connects
    // both, in then out.
    void start_runner(std::string_view name = "quarn-command-runner",
                      const std::map<std::string, std::string>& extra_env = {}) {
        // Fresh names per call, so each row of a table test gets pipes of its own.
        const std::string in_name = unique_pipe_name("runner-in");
        const std::string out_name = unique_pipe_name("runner-out");
        // The in pipe carries frames from the test to the runner and the out pipe carries them
        // back, so directions are outbound and inbound as seen from the test.
        auto in = os::create_named_pipe(in_name, os::PipeDirection::outbound, kTestPipeSddl);
        auto out = os::create_named_pipe(out_name, os::PipeDirection::inbound, kTestPipeSddl);
        // A fatal failure only leaves this function; callers wrap it in ASSERT_NO_FATAL_FAILURE so
        // the test stops there too.
        ASSERT_TRUE(in && out);
        os::ChildStart start;
        start.program = program(name);
        // Program, then the in pipe, then the out pipe, each with its prefix and quoted: the only
        // order parse_arguments accepts.
        start.command_line = os::quote_windows_arg(start.program) + " " +
                             os::quote_windows_arg(std::string(runner::kPipeInPrefix) + in_name) + " " +
                             os::quote_windows_arg(std::string(runner::kPipeOutPrefix) + out_name);
        start.cwd = drive_.win("");
        // The runner gets the test process's whole environment, which RUNNER_TEST_INHERITED below
        // then joins.
        for (auto& [variable, value] : os::environment()) start.env[variable] = value;
        // The runner has it; the child must not.
        start.env["RUNNER_TEST_INHERITED"] = "leaked";
        // Applied last, so extra_env overrides inherited values of the same name.
        for (const auto& [k, v] : extra_env) start.env[k] = v;
        auto runner = os::start_child(start);
        ASSERT_TRUE(runner) << runner.error().display_chain();
        runner_ = std::move(*runner);
        ASSERT_TRUE(in->connect());
        ASSERT_TRUE(out->connect());
        // Recorded so that tests can check which process opened each pipe: the real runner must be
        // its client, the "other-process" mode must not.
        in_client_ = in->client_process_id().value();
        out_client_ = out->client_process_id().value();
        // From here on the pipes are plain os::Pipe objects that send and read_all wrap in
        // PipeStreams.
        to_runner_ = std::move(*in).into_pipe();
        from_runner_ = std::move(*out).into_pipe();
    }

    // Each call writes exactly one frame; a failed write ends only this function, and callers that
    // do not wrap it carry on to read_all.
    void send(Message message) {
        protocol::PipeStream stream(to_runner_);
        ASSERT_TRUE(protocol::write_frame(stream, FramedMessage{6, std::move(message)}));
    }

    // Frames until the runner's pipe ends, or `count` of them.
    Transcript read_all(std::optional<std::size_t> count = std::nullopt) {
        // With count unset the loop ends only when the pipe ends or a frame fails to read.
        Transcript t;
        protocol::PipeStream stream(from_runner_);
        while (!count || t.frames.size() < *count) {
            auto frame = protocol::read_frame(stream);
            // A read error is recorded as a test failure and whatever was read so far is returned.
            if (!frame) {
                ADD_FAILURE() << frame.error().display_chain();
                return t;
            }
            // A successful read with no frame means the runner's pipe ended.
            if (!frame->has_value()) return t;
            const Message& m = (*frame)->message;
            t.frames.push_back(m);
            if (const auto* output = std::get_if<protocol::OutputPayload>(&m)) {
                const std::string bytes = protocol::decode_bytes(output->data_b64).value();
                // Tracked across both streams before the payload is sorted into out or err.
                t.largest_output = std::max(t.largest_output, bytes.size());
                if (output->stream == protocol::OutputStream::out) {
                    t.out += bytes;
                    ++t.out_frames;
                } else {
                    t.err += bytes;
                }
            } else if (const auto* exit = std::get_if<protocol::ExitPayload>(&m)) {
                t.exit = *exit;
            } else if (const auto* error = std::get_if<protocol::ErrorPayload>(&m)) {
                t.error = *error;
            } else if (const auto* ready = std::get_if<protocol::SpawnReady>(&m)) {
                t.ready_pid = ready->process_id;
            }
        }
        return t;
    }

    // The runner's own exit code.
    std::optional<std::uint32_t> runner_exit() { return runner_.wait_for(std::chrono::milliseconds(10'000)).value(); }

    // Each fixture has its own scratch drive, whose root is the working directory and home of
    // every runner and child.
    ScratchDrive drive_;
    std::string desktop_name_;
    os::Desktop desktop_;
    std::string bin_;
    // Replaced by every start_runner call, so in table tests it always names the current row's
    // runner.
    os::Child runner_;
    os::Pipe to_runner_;
    os::Pipe from_runner_;
    // Process ids of the clients that connected to the in and out pipes, set by start_runner.
    std::uint32_t in_client_ = 0;
    std::uint32_t out_client_ = 0;
};

// After "spawn_ready" the launcher sends these, in order.
struct Input {
    // Each chunk is sent as one StdinPayload, in order.
    std::vector<std::string> stdin_chunks;
    // When set, a CloseStdin follows the chunks.
    bool close_stdin = false;
    // When set, a Terminate is sent 100 ms after the input.
    bool terminate = false;
};

// Only the in pipe then the out pipe, both named, is accepted; the name is what follows the
// prefix, so "--pipe-in=\\.\pipe\a-in" yields "\\.\pipe\a-in".
TEST(CommandRunnerArguments, OnlyThePipeNamesInTheirOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool accepted;
    };
    const Case cases[] = {
        {"both names", {R"(--pipe-in=\\.\pipe\a-in)", R"(--pipe-out=\\.\pipe\a-out)"}, true},
        {"swapped", {R"(--pipe-out=\\.\pipe\a-out)", R"(--pipe-in=\\.\pipe\a-in)"}, false},
        {"one missing", {R"(--pipe-in=\\.\pipe\a-in)"}, false},
        {"an extra argument", {"--pipe-in=a", "--pipe-out=b", "--verbose"}, false},
        {"an empty name", {"--pipe-in=", "--pipe-out=b"}, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto names = runner::parse_arguments(row.args);
        ASSERT_EQ(names.has_value(), row.accepted);
        if (row.accepted) {
            EXPECT_EQ(names->in, R"(\\.\pipe\a-in)");
            EXPECT_EQ(names->out, R"(\\.\pipe\a-out)");
        }
    }
}

TEST_F(CommandRunnerTest, RelaysTheChildAndReportsItsExit) {
    struct Case {
        const char* name;
        std::vector<std::string> child;
        Input input;
        std::optional<std::uint64_t> timeout_ms;
        std::string out;
        std::string err;
        std::int32_t exit_code;
        bool timed_out;
    };
    // The "streams" child's 200,000-byte block, expected after its three numbered lines.
    const std::string big(200'000, 'x');
    // The Input fields are {stdin chunks, close_stdin, terminate}; the echo row builds its second
    // chunk with an explicit length 8 so the leading NUL byte is kept, giving the expected 6 + 8 =
    // 14 bytes back.
    std::vector<Case> cases = {
        {"both streams, each in order", {"streams", "3"}, {{}, true, false}, std::nullopt,
         "out 0\nout 1\nout 2\n" + big, "err 0\nerr 1\nerr 2\n", 0, false},
        {"stdin reaches the child; close_stdin ends its input", {"echo"}, {{"hello ", std::string("\0runner\n", 8)}, true, false},
         std::nullopt, std::string("hello \0runner\n", 14), "", 0, false},
        {"the child's own exit code", {"exit", "3"}, {{}, true, false}, std::nullopt, "", "", 3, false},
        {"terminate ends the child with exit code 1", {"sleep", "60000"}, {{}, false, true}, std::nullopt, "", "", 1,
         false},
        {"the time limit ends the child", {"sleep", "60000"}, {{}, false, false}, 300, "", "", 1, true},
        {"a child within its time limit", {"exit", "4"}, {{}, true, false}, 60'000, "", "", 4, false},
        {"the environment is the request's only", {"env", "RUNNER_TEST_INHERITED"}, {{}, true, false}, std::nullopt,
         "<unset>", "", 0, false},
        {"the environment the request gives", {"env", "RUNNER_TEST_GIVEN"}, {{}, true, false}, std::nullopt, "given",
         "", 0, false},
        // Windows delivers it as a read of zero bytes: the stream goes on.
        {"a write of zero bytes does not end the stream", {"empty-write"}, {{}, true, false}, std::nullopt,
         "beforeafter", "", 0, false},
    };
    // As an unsigned value this exit code is 3221225477, which the signed 32-bit exit_code carries
    // as -1073741819.
    if (kWindows) {
        // An NTSTATUS exit code is negative as a signed 32-bit number.
        cases.push_back({"an exit code above 2^31", {"exit", "-1073741819"}, {{}, true, false}, std::nullopt, "", "",
                         -1073741819, false});
    }
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // A fresh runner per row, since each runner serves one request and then exits.
        ASSERT_NO_FATAL_FAILURE(start_runner());
        // Destroyed at the end of the iteration, before the next row replaces runner_.
        Watchdog watchdog(runner_);
        auto request = child_request(row.child);
        // Set after child_request, which leaves the timeout unset; the 300 ms row expects exit
        // code 1 with timed_out true.
        request.timeout_ms = row.timeout_ms;
        send(request);
        // Measured after the request, so the 20 s bound below covers the child's whole run.
        const auto started = std::chrono::steady_clock::now();
        for (const auto& chunk : row.input.stdin_chunks) send(protocol::StdinPayload{protocol::encode_bytes(chunk)});
        if (row.input.close_stdin) send(protocol::CloseStdin{});
        if (row.input.terminate) {
            std::this_thread::sleep_for(100ms);
            send(protocol::Terminate{});
        }
        // Reads until the runner closes its pipe, which also bounds the checks below to a finished
        // conversation.
        const Transcript t = read_all();
        // The pipes' clients are the runner itself.
        EXPECT_EQ(in_client_, runner_.id());
        EXPECT_EQ(out_client_, runner_.id());
        // The first frame must be SpawnReady, whatever the child does next.
        ASSERT_FALSE(t.frames.empty());
        EXPECT_TRUE(std::holds_alternative<protocol::SpawnReady>(t.frames.front()));
        ASSERT_TRUE(t.exit) << (t.error ? t.error->message : "no exit");
        // "exit" is the last word: nothing of the child's output comes after it.
        EXPECT_TRUE(std::holds_alternative<protocol::ExitPayload>(t.frames.back()));
        EXPECT_EQ(t.out, row.out);
        EXPECT_EQ(t.err, row.err);
        EXPECT_EQ(t.exit->exit_code, row.exit_code);
        EXPECT_EQ(t.exit->timed_out, row.timed_out);
        // No single output payload may exceed the runner's chunk size, on either stream.
        EXPECT_LE(t.largest_output, runner::kOutputChunkBytes);
        // A child killed early, not one that ran out its 60 seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        // The runner itself exits 0 once it has reported the child's exit, whatever the child's
        // own code.
        EXPECT_EQ(runner_exit(), 0u);
    }
}

// With "streams 0" the child writes only the 200,000-byte block, so out is exactly that.
TEST_F(CommandRunnerTest, OutputLargerThanAFrameArrivesInSeveralFrames) {
    ASSERT_NO_FATAL_FAILURE(start_runner());
    Watchdog watchdog(runner_);
    send(child_request({"streams", "0"}));
    send(protocol::CloseStdin{});
    const Transcript t = read_all();
    ASSERT_TRUE(t.exit);
    EXPECT_EQ(t.out, std::string(200'000, 'x'));
    // Integer division: were the chunk 65,536 bytes, 200,000 / 65,536 = 3, so at least 4 frames
    // are needed.
    EXPECT_GE(t.out_frames, 200'000 / runner::kOutputChunkBytes + 1);
}

TEST_F(CommandRunnerTest, AChildThatCannotStartIsAnErrorAtSpawnChild) {
    struct Case {
        const char* name;
        // A captureless lambda converts to this function pointer; it changes one field of an
        // otherwise good request.
        void (*change)(protocol::SpawnRequest&, const ScratchDrive&);
        std::uint32_t code;
    };
    std::vector<Case> cases = {
        {"no such program",
         [](protocol::SpawnRequest& r, const ScratchDrive& d) { r.command = {d.win("missing.exe")}; }, 2},
        {"no such working directory", [](protocol::SpawnRequest& r, const ScratchDrive& d) { r.cwd = d.win("nowhere"); },
         267},
        {"an empty command", [](protocol::SpawnRequest& r, const ScratchDrive&) { r.command.clear(); }, 87},
        {"a pseudo console", [](protocol::SpawnRequest& r, const ScratchDrive&) { r.tty = true; }, 50},
        // Without a desktop of its own the child would share the user's.
        {"no private desktop", [](protocol::SpawnRequest& r, const ScratchDrive&) { r.private_desktop_name.reset(); },
         87},
        {"an empty desktop name", [](protocol::SpawnRequest& r, const ScratchDrive&) { r.private_desktop_name = ""; },
         87},
    };
    // Only the Windows build's confinement checks capability SIDs and opens the named desktop.
    if (kWindows) {
        // The confinement's own steps; the host layer confines nothing.
        cases.push_back({"a capability SID that is no SID",
                         [](protocol::SpawnRequest& r, const ScratchDrive&) { r.cap_sids = {"S-1-5-nonsense"}; }, 1337});
        cases.push_back({"a desktop that does not exist",
                         [](protocol::SpawnRequest& r, const ScratchDrive&) {
                             r.private_desktop_name = "pnl-test-no-such-desktop";
                         },
                         2});
    }
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(start_runner());
        Watchdog watchdog(runner_);
        auto request = child_request({"exit", "0"});
        // Applied to a request that would otherwise start and exit 0.
        row.change(request, drive_);
        send(request);
        const Transcript t = read_all();
        // Exactly one frame: the error, with no SpawnReady before it.
        ASSERT_EQ(t.frames.size(), 1u);
        ASSERT_TRUE(t.error);
        EXPECT_EQ(t.error->stage, ErrorStage::spawn_child);
        // On a mismatch the runner's message is printed to show what failed.
        EXPECT_EQ(t.error->windows_error_code, row.code) << t.error->message;
        // A runner whose child could not start exits 1.
        EXPECT_EQ(runner_exit(), 1u);
    }
}

#ifdef _WIN32
// Under Wine the restricted token, the desktop and the job are made and
// used, though Wine enforces none of them: a real Windows shows the
// confinement itself.
TEST_F(CommandRunnerTest, AConfinedChildRunsOnItsDesktopWithItsCapabilitySids) {
    // Without the fixture's counter suffix, so this name differs from desktop_name_ and the child
    // runs on a desktop made by this test.
    const std::string desktop_name = "pnl-test-desktop-" + std::to_string(os::current_process_id());
    auto descriptor = os::security_descriptor_from_sddl("D:(A;;GA;;;WD)");
    ASSERT_TRUE(descriptor) << descriptor.error().display_chain();
    constexpr std::uint32_t kGenericAll = 0x10000000;
    auto desktop = os::create_desktop(desktop_name, kGenericAll, *descriptor);
    ASSERT_TRUE(desktop) << desktop.error().display_chain();
    ASSERT_NO_FATAL_FAILURE(start_runner());
    Watchdog watchdog(runner_);
    auto request = child_request({"echo"});
    // Two capability SIDs, which the runner must accept and apply without the child failing to
    // start.
    request.cap_sids = {"S-1-5-21-1111-2222-3333-4444", "S-1-5-21-1111-2222-3333-5555"};
    request.private_desktop_name = desktop_name;
    send(request);
    send(protocol::StdinPayload{protocol::encode_bytes("confined")});
    send(protocol::CloseStdin{});
    const Transcript t = read_all();
    ASSERT_TRUE(t.exit) << (t.error ? t.error->message : "no exit");
    // The child echoed its input, so it ran and its pipes worked under confinement.
    EXPECT_EQ(t.out, "confined");
    EXPECT_EQ(t.exit->exit_code, 0);
}
#endif

TEST_F(CommandRunnerTest, AnythingButASpawnRequestFirstIsAnErrorAtReadSpawnRequest) {
    struct Case {
        const char* name;
        // Does the wrong thing in place of sending a spawn request.
        void (*act)(CommandRunnerTest&);
    };
    const Case cases[] = {
        {"another message", [](CommandRunnerTest& t) { t.send(protocol::CloseStdin{}); }},
        {"the pipe ends", [](CommandRunnerTest& t) { t.to_runner_.close(); }},
        {"a frame that is not JSON", [](CommandRunnerTest& t) { ASSERT_TRUE(t.to_runner_.write_all(std::string("\x03\0\0\0{{{", 7))); }},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(start_runner());
        Watchdog watchdog(runner_);
        row.act(*this);
        const Transcript t = read_all();
        // Only the error frame comes back, and the runner exits 1.
        ASSERT_EQ(t.frames.size(), 1u);
        ASSERT_TRUE(t.error);
        EXPECT_EQ(t.error->stage, ErrorStage::read_spawn_request);
        EXPECT_EQ(runner_exit(), 1u);
    }
}

TEST_F(CommandRunnerTest, ALauncherThatGoesAwayTakesTheChildWithIt) {
    ASSERT_NO_FATAL_FAILURE(start_runner());
    Watchdog watchdog(runner_);
    send(child_request({"sleep", "60000"}));
    protocol::PipeStream stream(from_runner_);
    // Waits for SpawnReady, so the child is known to be running before the launcher's side goes
    // away.
    auto ready = protocol::read_frame(stream);
    ASSERT_TRUE(ready && ready->has_value());
    ASSERT_TRUE(std::holds_alternative<protocol::SpawnReady>((*ready)->message));
    // Closing both ends is all the launcher does; the runner must notice it on its own.
    to_runner_.close();
    from_runner_.close();
    // The runner ends soon, not when the child's minute is up.
    EXPECT_EQ(runner_exit(), 1u);
}

// A child that reads none of its input: the runner holds a bounded amount
// of it and then stops reading the launcher's pipe, so the launcher's writes
// wait instead of the runner's memory growing with all that is sent.
TEST_F(CommandRunnerTest, InputTheChildDoesNotReadStopsTheLauncherInsteadOfPilingUp) {
    ASSERT_NO_FATAL_FAILURE(start_runner());
    Watchdog watchdog(runner_);
    send(child_request({"sleep", "60000"}));
    // Four times what the runner queues, so a runner that kept reading would take every frame.
    constexpr int kFrames = 4 * static_cast<int>(runner::kInputQueueChunks);
    std::atomic<int> written{0};
    // Writes 64 KiB stdin frames until a write fails; once the runner stops reading, a write
    // blocks here.
    std::thread launcher([&] {
        protocol::PipeStream stream(to_runner_);
        const std::string chunk(64 * 1024, 'i');
        for (int i = 0; i < kFrames; ++i) {
            // After the runner is terminated the pipe breaks, the pending write fails and the
            // thread returns, which lets join below finish.
            if (!protocol::write_frame(stream, FramedMessage{6, protocol::StdinPayload{protocol::encode_bytes(chunk)}})) {
                return;
            }
            ++written;
        }
    });
    // Until the writes have stopped moving for half a second.
    int seen = -1;
    // seen starts at -1, so at least one round runs; the loop ends when written has not moved over
    // one 500 ms round, or after 40 rounds, 20 s at most.
    for (int round = 0; round < 40 && written.load() != seen; ++round) {
        seen = written.load();
        std::this_thread::sleep_for(500ms);
    }
    // Counted before the terminate, which would end the writes by breaking the pipe.
    const int accepted = written.load();
    (void)runner_.terminate(99);
    launcher.join();
    // The runner's queue, the child's pipe and the pipes' buffers: far less
    // than everything that was offered.
    EXPECT_GE(accepted, static_cast<int>(runner::kInputQueueChunks));
    EXPECT_LT(accepted, static_cast<int>(runner::kInputQueueChunks) + 32);
}

// The stand-in the launcher's tests use: each mode breaks the conversation
// the way it says.
TEST_F(CommandRunnerTest, TheMisbehavingRunnerMisbehavesAsItsModeSays) {
    using protocol::OutputPayload;
    // Fields run mode, env, act, check, runner_exit, frames_before_sleep; rows that omit trailing
    // fields leave them nullopt.
    struct Case {
        const char* mode;
        std::map<std::string, std::string> env;
        void (*act)(CommandRunnerTest&);
        void (*check)(const CommandRunnerTest&, const Transcript&);
        // nullopt: it sleeps, and the test ends it.
        std::optional<std::uint32_t> runner_exit;
        // Frames it sends before it sleeps with the pipes open; nullopt when
        // its pipe ends.
        std::optional<std::size_t> frames_before_sleep;
    };
    // Captureless, so it converts to the act function pointer.
    const auto nothing = [](CommandRunnerTest&) {};
    // error and output-first send one frame and then sleep; close-early ends its pipe yet keeps
    // running; die-without-exit exits 3 after SpawnReady and one output; oversized-output sends
    // one 65,537-byte payload; other-process leaves the pipes to another process that still
    // reports an exit.
    const Case cases[] = {
        {"error", {{"LAUNCH_TEST_RUNNER_CODE", "1312"}}, nothing,
         [](const CommandRunnerTest&, const Transcript& t) {
             ASSERT_EQ(t.frames.size(), 1u);
             ASSERT_TRUE(t.error);
             // The code given in LAUNCH_TEST_RUNNER_CODE comes back as windows_error_code, at the
             // spawn_child stage.
             EXPECT_EQ(*t.error, (protocol::ErrorPayload{"test runner refused", ErrorStage::spawn_child, 1312u}));
         },
         std::nullopt, 1},
        {"output-first", {}, nothing,
         [](const CommandRunnerTest&, const Transcript& t) {
             ASSERT_EQ(t.frames.size(), 1u);
             EXPECT_TRUE(std::holds_alternative<OutputPayload>(t.frames.front()));
         },
         std::nullopt, 1},
        {"close-early", {}, nothing,
         [](const CommandRunnerTest&, const Transcript& t) { EXPECT_TRUE(t.frames.empty()); }, std::nullopt},
        {"die-without-exit", {}, nothing,
         [](const CommandRunnerTest&, const Transcript& t) {
             ASSERT_EQ(t.frames.size(), 2u);
             EXPECT_TRUE(t.ready_pid);
             EXPECT_EQ(t.out, "partial\n");
             EXPECT_FALSE(t.exit);
         },
         3u},
        {"oversized-output", {}, [](CommandRunnerTest& r) { r.send(protocol::Terminate{}); },
         [](const CommandRunnerTest&, const Transcript& t) {
             ASSERT_EQ(t.frames.size(), 2u);
             EXPECT_TRUE(t.ready_pid);
             // 64 * 1024 + 1 = 65,537 bytes in a single output frame.
             EXPECT_EQ(t.out, std::string(64 * 1024 + 1, 'o'));
         },
         0u},
        {"echo", {},
         [](CommandRunnerTest& r) {
             r.send(protocol::StdinPayload{protocol::encode_bytes("abc")});
             r.send(protocol::CloseStdin{});
         },
         [](const CommandRunnerTest&, const Transcript& t) {
             EXPECT_EQ(t.out, "abc");
             ASSERT_TRUE(t.exit);
             EXPECT_EQ(t.exit->exit_code, 0);
         },
         0u},
        {"other-process", {},
         [](CommandRunnerTest& r) { r.send(protocol::CloseStdin{}); },
         [](const CommandRunnerTest& r, const Transcript& t) {
             // The pipes' clients are some other process, yet the conversation still ends with an
             // exit frame.
             EXPECT_NE(r.in_client_, r.runner_.id());
             EXPECT_NE(r.out_client_, r.runner_.id());
             EXPECT_TRUE(t.exit);
         },
         std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.mode);
        // A copy per row, so the mode is added without changing the table.
        auto env = row.env;
        env["LAUNCH_TEST_RUNNER_MODE"] = row.mode;
        ASSERT_NO_FATAL_FAILURE(start_runner("misbehaving-runner", env));
        Watchdog watchdog(runner_);
        // Every mode gets the same exit-0 request; what comes back depends only on the mode.
        send(child_request({"exit", "0"}));
        ASSERT_NO_FATAL_FAILURE(row.act(*this));
        // With a count, reading stops after that many frames instead of waiting for a pipe the
        // sleeping runner keeps open.
        const Transcript t = read_all(row.frames_before_sleep);
        row.check(*this, t);
        if (row.runner_exit) {
            EXPECT_EQ(runner_exit(), row.runner_exit);
        } else {
            // A zero wait that finds no exit code shows the runner is still sleeping; it is then
            // ended with code 1.
            EXPECT_EQ(runner_.wait_for(std::chrono::milliseconds(0)).value(), std::nullopt);
            ASSERT_TRUE(runner_.terminate(1));
        }
    }
}

#ifndef _WIN32
TEST_F(CommandRunnerTest, ARealNodeChild) {
    ASSERT_NO_FATAL_FAILURE(start_runner());
    Watchdog watchdog(runner_);
    protocol::SpawnRequest request = child_request({});
    // N: maps to /usr/bin, so this runs the system's Node.js with an inline script.
    request.command = {"N:\\node", "-e",
                       "process.stdin.on('data', d => process.stdout.write('node got ' + d));"
                       "process.stdin.on('end', () => { console.error('bye'); process.exit(7); });"};
    send(request);
    send(protocol::StdinPayload{protocol::encode_bytes("ping")});
    send(protocol::CloseStdin{});
    const Transcript t = read_all();
    ASSERT_TRUE(t.exit) << (t.error ? t.error->message : "no exit");
    EXPECT_EQ(t.out, "node got ping");
    EXPECT_EQ(t.err, "bye\n");
    // The script's own exit code, reached only after standard input ended through CloseStdin.
    EXPECT_EQ(t.exit->exit_code, 7);
}

// The grandchild inherits the child's output pipes and keeps them open for 60 s.
TEST_F(CommandRunnerTest, WhatTheChildLeftRunningDoesNotHoldItsExitUp) {
    ASSERT_NO_FATAL_FAILURE(start_runner());
    Watchdog watchdog(runner_);
    protocol::SpawnRequest request = child_request({});
    // A grandchild that shares the child's output and outlives it by a minute.
    request.command = {"N:\\node", "-e",
                       "require('child_process').spawn(process.execPath, ['-e', 'setTimeout(() => {}, 60000)'],"
                       " {stdio: 'inherit'}); process.stdout.write('parent done'); process.exit(5);"};
    send(request);
    send(protocol::CloseStdin{});
    const auto started = std::chrono::steady_clock::now();
    const Transcript t = read_all();
    ASSERT_TRUE(t.exit) << (t.error ? t.error->message : "no exit");
    EXPECT_EQ(t.out, "parent done");
    EXPECT_EQ(t.exit->exit_code, 5);
    // The exit frame arrived long before the grandchild's minute, so the runner reported the
    // child's exit without waiting for its output pipe to close.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}
#endif

}  // namespace
}  // namespace pnl::test
