// misbehaving-runner --pipe-in=NAME --pipe-out=NAME
//
// A stand-in for the command runner that the launcher's tests start instead
// of the real one, to see the launcher cope with a runner that breaks the
// conversation. Its behaviour comes from LAUNCH_TEST_RUNNER_MODE:
//
//   never-connect     sleeps and never opens the pipes
//   other-process     a process it starts connects to the pipes (and serves
//                     them as "echo"); this one only sleeps
//   output-first      answers the spawn_request with an "output" frame
//   close-early       reads the spawn_request, closes both pipes, writes nothing
//   stall-ready       answers with the start of a frame announced at 1 MiB
//                     (more than the pipe holds) and stalls inside its body
//   error             answers "error" at stage spawn_child, code from
//                     LAUNCH_TEST_RUNNER_CODE (default 1326), message
//                     "test runner refused"
//   oversized-output  "spawn_ready", then an "output" frame carrying 65,537
//                     bytes, then waits for "terminate"
//   die-without-exit  "spawn_ready", one "output" frame "partial\n", then
//                     exits 3 without "exit"
//   echo              "spawn_ready", every "stdin" chunk back as "output" on
//                     stdout, and "exit" 0 on "close_stdin": a runner without
//                     a child, for fast tests of the launcher's side
//
// It is a test program, never a switch of the shipped runner.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "command_runner/arguments.hpp"
#include "os/child_process.hpp"
#include "os/command_line.hpp"
#include "os/env.hpp"
#include "os/pipes.hpp"
#include "os/process.hpp"
#include "os/process_id.hpp"
#include "protocol/frame_fast_path.hpp"
#include "protocol/ipc_framed.hpp"

namespace pnl::test {
namespace {

using namespace protocol;

constexpr std::string_view kModeVariable = "LAUNCH_TEST_RUNNER_MODE";
constexpr std::string_view kCodeVariable = "LAUNCH_TEST_RUNNER_CODE";
constexpr std::uint32_t kDefaultRefusalCode = 1326;
// Longer than any launcher waits for a runner.
constexpr std::chrono::minutes kSleepForever{10};
constexpr std::size_t kOversizedOutputBytes = 64 * 1024 + 1;
constexpr int kDieWithoutExitCode = 3;

[[noreturn]] void sleep_forever() {
    std::this_thread::sleep_for(kSleepForever);
    os::exit_now(0);
}

[[noreturn]] void give_up(const Error& error) {
    std::fprintf(stderr, "misbehaving-runner: %s\n", error.display_chain().c_str());
    os::exit_now(1);
}

struct Pipes {
    os::Pipe in;
    os::Pipe out;
};

Pipes connect(const runner::PipeNames& names) {
    auto in = os::open_named_pipe(names.in, os::PipeAccess::read);
    if (!in) give_up(in.error());
    auto out = os::open_named_pipe(names.out, os::PipeAccess::write);
    if (!out) give_up(out.error());
    return {std::move(*in), std::move(*out)};
}

void send(os::Pipe& out, Message message) {
    PipeStream stream(out);
    if (auto sent = write_frame(stream, FramedMessage{kRunnerProtocolVersion, std::move(message)}); !sent) {
        give_up(sent.error());
    }
}

void read_request(os::Pipe& in) {
    PipeStream stream(in);
    auto frame = read_frame(stream);
    if (!frame) give_up(frame.error());
    if (!frame->has_value() || !std::holds_alternative<SpawnRequest>((*frame)->message)) {
        give_up(Error("expected a spawn_request"));
    }
}

// Frames from the launcher until "close_stdin" (echo) or "terminate"; the
// stream's end counts as both.
void serve_echo(Pipes& pipes) {
    PipeStream in(pipes.in);
    StreamFrameReader reader;
    std::string scratch;
    for (;;) {
        auto frame = reader.read(in);
        if (!frame || !frame->has_value()) return;
        if (const auto* data = std::get_if<StreamData>(&**frame)) {
            const std::string_view bytes(data->bytes.data(), data->bytes.size());
            PipeStream out(pipes.out);
            if (!write_data_frame(out, DataKind::child_stdout, bytes, scratch)) return;
            continue;
        }
        const Message& message = std::get<FramedMessage>(**frame).message;
        if (std::holds_alternative<CloseStdin>(message)) {
            send(pipes.out, ExitPayload{0, false});
            return;
        }
        if (std::holds_alternative<Terminate>(message)) {
            send(pipes.out, ExitPayload{1, false});
            return;
        }
    }
}

void wait_for_terminate(Pipes& pipes) {
    PipeStream in(pipes.in);
    for (;;) {
        auto frame = read_frame(in);
        if (!frame || !frame->has_value()) return;
        if (std::holds_alternative<Terminate>((*frame)->message)) return;
    }
}

// Starts this program again, as "echo", on the same pipes: the launcher sees
// a client that is not the process it started.
void start_impostor(const std::vector<std::string>& args) {
    auto self = os::current_exe_path();
    if (!self) give_up(self.error());
    os::ChildStart start;
    start.program = *self;
    start.command_line = os::quote_windows_arg(*self);
    for (const auto& arg : args) start.command_line += " " + os::quote_windows_arg(arg);
    for (auto& [name, value] : os::environment()) start.env[name] = value;
    start.env[std::string(kModeVariable)] = "echo";
    // The working directory must exist on both platforms: the program's own folder.
    start.cwd = self->substr(0, self->find_last_of('\\'));
    if (start.cwd.size() == 2) start.cwd += '\\';
    auto child = os::start_child(start);
    if (!child) give_up(child.error());
    // The impostor serves the pipes; this runner does nothing more.
    sleep_forever();
}

int run(const std::vector<std::string>& args) {
    auto names = runner::parse_arguments(args);
    if (!names) give_up(names.error());
    const std::string mode = os::env_var(kModeVariable).value_or("");

    if (mode == "never-connect") sleep_forever();
    if (mode == "other-process") start_impostor(args);

    Pipes pipes = connect(*names);
    read_request(pipes.in);
    if (mode == "output-first") {
        send(pipes.out, OutputPayload{encode_bytes("too early\n"), OutputStream::out});
        sleep_forever();
    }
    if (mode == "stall-ready") {
        std::string partial("\x00\x00\x10\x00", 4);
        partial += std::string(2 * kFrameWaitPipeHolds, ' ');
        (void)pipes.out.write_all(partial);
        sleep_forever();
    }
    if (mode == "close-early") {
        pipes.in.close();
        pipes.out.close();
        sleep_forever();
    }
    if (mode == "error") {
        std::uint32_t code = kDefaultRefusalCode;
        if (auto text = os::env_var(kCodeVariable)) code = static_cast<std::uint32_t>(std::strtoul(text->c_str(), nullptr, 10));
        send(pipes.out, ErrorPayload{"test runner refused", ErrorStage::spawn_child, code});
        sleep_forever();
    }
    send(pipes.out, SpawnReady{os::current_process_id()});
    if (mode == "oversized-output") {
        send(pipes.out, OutputPayload{encode_bytes(std::string(kOversizedOutputBytes, 'o')), OutputStream::out});
        wait_for_terminate(pipes);
        return 0;
    }
    if (mode == "die-without-exit") {
        send(pipes.out, OutputPayload{encode_bytes("partial\n"), OutputStream::out});
        return kDieWithoutExitCode;
    }
    if (mode == "echo") {
        serve_echo(pipes);
        return 0;
    }
    give_up(Error("unknown " + std::string(kModeVariable) + " \"" + mode + "\""));
}

}  // namespace
}  // namespace pnl::test

int main(int argc, char** argv) {
    pnl::os::prepare_process();
    pnl::os::exit_now(pnl::test::run(pnl::os::arguments(argc, argv)));
}
