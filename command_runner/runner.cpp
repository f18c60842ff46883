#include "command_runner/runner.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "common/channel.hpp"
#include "os/child_process.hpp"
#include "os/command_line.hpp"
#include "os/win32_errors.hpp"
#include "protocol/frame_fast_path.hpp"
#include "protocol/ipc_framed.hpp"

namespace pnl::runner {
namespace {

using protocol::DataKind;
using protocol::ErrorPayload;
using protocol::ErrorStage;
using protocol::FramedMessage;

// What this runner does not offer.
using os::kErrorNotSupported;

// The one writer of the out-pipe. After a failed write the pipe is dead
// (its state is unknown) and nothing more is written.
class FrameWriter {
public:
    explicit FrameWriter(os::Pipe& pipe) : stream_(pipe) {}

    bool send(const protocol::Message& message) {
        const std::lock_guard lock(mutex_);
        if (dead_) return false;
        if (!protocol::write_frame(stream_, FramedMessage{protocol::kRunnerProtocolVersion, message})) dead_ = true;
        return !dead_;
    }

    bool send_output(DataKind kind, std::string_view bytes) {
        const std::lock_guard lock(mutex_);
        if (dead_) return false;
        if (!protocol::write_data_frame(stream_, kind, bytes, scratch_)) dead_ = true;
        return !dead_;
    }

    // A last attempt after a failed write, to say why the conversation ends;
    // whatever the pipe's state, nothing is lost by trying.
    void send_despite_failure(const protocol::Message& message) {
        const std::lock_guard lock(mutex_);
        (void)protocol::write_frame(stream_, FramedMessage{protocol::kRunnerProtocolVersion, message});
    }

private:
    std::mutex mutex_;
    protocol::PipeStream stream_;
    std::string scratch_;
    bool dead_ = false;
};

ErrorPayload error_payload(const Error& error, ErrorStage stage) {
    return ErrorPayload{error.display_chain(), stage, error.first_os_code()};
}

// What the other threads ask of the thread that owns the child.
struct Requests {
    std::atomic<bool> terminate{false};
    std::atomic<bool> launcher_gone{false};
};

std::string command_line_of(const std::vector<std::string>& command) {
    std::string line;
    for (const auto& arg : command) {
        if (!line.empty()) line += ' ';
        line += os::quote_windows_arg(arg);
    }
    return line;
}

Result<protocol::SpawnRequest> read_spawn_request(os::Pipe& in) {
    protocol::PipeStream stream(in);
    TRY_ASSIGN(std::optional<FramedMessage> frame, protocol::read_frame(stream));
    if (!frame) return fail("the launcher closed its pipe before the spawn_request");
    auto* request = std::get_if<protocol::SpawnRequest>(&frame->message);
    if (request == nullptr) {
        return fail("expected spawn_request, got " + std::string(protocol::message_tag(frame->message)));
    }
    return std::move(*request);
}

Result<os::Child> start_child(const protocol::SpawnRequest& request) {
    if (request.command.empty()) return pnl::unexpected(Error::from_os("the command is empty", os::kErrorInvalidParameter));
    // The launcher never asks for one; a child that expects a console
    // would not get what it was promised.
    if (request.tty) return pnl::unexpected(Error::from_os("a pseudo console is not supported", kErrorNotSupported));
    // The child shares the window station with the user's own windows; only
    // a desktop of its own keeps it from them.
    if (!request.private_desktop_name || request.private_desktop_name->empty()) {
        return pnl::unexpected(
            Error::from_os("a confined child needs a private desktop", os::kErrorInvalidParameter));
    }
    // Whatever this runner creates from here on, the child's pipes and
    // threads included, is not open to the account's other processes.
    TRY_CONTEXT(os::restrict_own_default_dacl(), "restrict the runner's default DACL");
    os::ChildStart start;
    start.program = request.command.front();
    start.command_line = command_line_of(request.command);
    start.cwd = request.cwd;
    start.env = request.env;
    start.confinement = os::ChildConfinement{request.cap_sids, request.private_desktop_name};
    return os::start_child(start);
}

// Relays one of the child's streams until it ends. Once the launcher is
// gone the output is still drained, so that the child never blocks on a
// full pipe before it is ended.
void relay_output(os::Pipe& from, DataKind kind, FrameWriter& writer, std::shared_ptr<Requests> requests) {
    std::string buffer(kOutputChunkBytes, '\0');
    for (;;) {
        auto n = from.read(buffer);
        if (!n || *n == 0) return;
        if (!writer.send_output(kind, std::string_view(buffer.data(), *n))) requests->launcher_gone = true;
    }
}

// Writes the launcher's input to the child until "close_stdin" (the channel
// closes). A child that has closed its input makes the rest go nowhere:
// that is the child's choice, not a failure of the session.
void write_input(os::Pipe to, Fifo<std::string>::Receiver chunks) {
    bool open = true;
    for (;;) {
        auto chunk = chunks.recv();
        if (!chunk) break;
        if (open && !to.write_all(*chunk)) {
            to.close();
            open = false;
        }
    }
    to.close();
}

// Reads the launcher's frames until its pipe ends. A full input queue stops
// the reading (and so the launcher's writing) until the child takes more:
// memory stays bounded whatever the launcher sends. The launcher writes a
// "terminate" only after the input it handed over before it, so a child
// that takes its input gets all of it first; one that has closed its input
// has it discarded at once (write_input goes on draining).
void read_launcher(os::Pipe& in, Fifo<std::string>::Sender input, std::shared_ptr<Requests> requests) {
    protocol::PipeStream stream(in);
    protocol::StreamFrameReader reader;
    for (;;) {
        auto frame = reader.read(stream);
        if (!frame || !frame->has_value()) break;
        if (const auto* data = std::get_if<protocol::StreamData>(&**frame)) {
            if (data->kind == DataKind::child_stdin) {
                (void)input.send(reader.take_data());
            }
            continue;
        }
        const auto& message = std::get<FramedMessage>(**frame).message;
        if (const auto* stdin_payload = std::get_if<protocol::StdinPayload>(&message)) {
            // Data the fast path did not take; malformed data is dropped.
            if (auto bytes = protocol::decode_bytes(stdin_payload->data_b64)) (void)input.send(std::move(*bytes));
        } else if (std::holds_alternative<protocol::CloseStdin>(message)) {
            input = Fifo<std::string>::Sender();
        } else if (std::holds_alternative<protocol::Terminate>(message)) {
            requests->terminate = true;
        }
    }
    requests->launcher_gone = true;
}

}  // namespace

int serve(os::Pipe& in, os::Pipe& out) {
    FrameWriter writer(out);
    auto request = read_spawn_request(in);
    if (!request) {
        (void)writer.send(error_payload(request.error(), ErrorStage::read_spawn_request));
        return 1;
    }
    auto started = start_child(*request);
    if (!started) {
        (void)writer.send(error_payload(started.error(), ErrorStage::spawn_child));
        return 1;
    }
    os::Child child = std::move(*started);
    if (!writer.send(protocol::SpawnReady{child.id()})) {
        writer.send_despite_failure(ErrorPayload{"write spawn_ready", ErrorStage::write_spawn_ready, std::nullopt});
        (void)child.terminate(kTerminatedExitCode);
        return 1;
    }

    // Shared with the detached reader, which may outlive this call.
    const auto requests = std::make_shared<Requests>();
    auto [input_sender, input_receiver] = Fifo<std::string>::bounded(kInputQueueChunks);
    std::thread input_writer;
    if (request->stdin_open) {
        input_writer = std::thread(write_input, std::move(child.stdin_pipe), std::move(input_receiver));
    } else {
        child.stdin_pipe.close();
        // Input that the child was never to have is refused at once rather
        // than left to fill the queue and stop the reader.
        Fifo<std::string>::Receiver refused = std::move(input_receiver);
    }
    // Detached: it may stay blocked on the in-pipe after the conversation
    // is over, and the process ends without waiting for it.
    std::thread(read_launcher, std::ref(in), std::move(input_sender), requests).detach();
    std::thread out_relay(relay_output, std::ref(child.stdout_pipe), DataKind::child_stdout, std::ref(writer),
                          requests);
    std::thread err_relay(relay_output, std::ref(child.stderr_pipe), DataKind::child_stderr, std::ref(writer),
                          requests);

    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (request->timeout_ms) {
        // A larger number would overflow the clock; no child outlives this.
        const auto limit = std::min<std::uint64_t>(*request->timeout_ms, kLongestTimeLimit.count());
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
    }
    bool timed_out = false;
    bool terminated = false;
    std::optional<std::uint32_t> exit_code;
    while (!exit_code) {
        auto waited = child.wait_for(kChildPollInterval);
        if (!waited) {
            // The child can no longer be watched: end it rather than leave it.
            (void)child.terminate(kTerminatedExitCode);
            waited = child.wait_for(std::chrono::milliseconds(0));
            if (!waited) break;
        }
        exit_code = *waited;
        if (exit_code) break;
        const bool time_up = deadline && std::chrono::steady_clock::now() >= *deadline;
        if (!terminated && (time_up || requests->terminate || requests->launcher_gone)) {
            timed_out = time_up && !requests->terminate && !requests->launcher_gone;
            // A failed attempt is made again at the next look.
            terminated = child.terminate(kTerminatedExitCode).has_value();
        }
    }
    // What the child left running in its job (or process group) would hold
    // the streams open, and dies with the runner anyway: it goes now, and
    // what it already wrote is still relayed.
    if (exit_code) (void)child.terminate(kTerminatedExitCode);
    out_relay.join();
    err_relay.join();
    if (input_writer.joinable()) input_writer.detach();
    if (!exit_code) return 1;
    const bool sent = writer.send(protocol::ExitPayload{static_cast<std::int32_t>(*exit_code), timed_out});
    return sent ? 0 : 1;
}

}  // namespace pnl::runner
