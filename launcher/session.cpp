#include "launcher/session.hpp"

#include <array>
#include <atomic>
#include <optional>
#include <thread>

#include "launcher/diagnostics.hpp"
#include "launcher/stage_times.hpp"
#include "os/interrupt.hpp"
#include "os/stdio.hpp"
#include "sandbox/root_gathering.hpp"
#include "setup/identity.hpp"
#include "setup/setup.hpp"

namespace pnl::launcher {
namespace {

using Clock = std::chrono::steady_clock;

// The loop's view of the session, as its event table reads it.
struct LoopState {
    bool stdout_open = true;
    bool stderr_open = true;
    bool input_open = true;
    // The child has been asked to end (end of input or an interrupt).
    bool terminate_requested = false;
    std::optional<std::int32_t> exit_code;
    bool pump_finished = false;
    std::optional<Clock::time_point> shutdown_started;
    std::optional<Error> failure;

    [[nodiscard]] bool settled() const {
        return !stdout_open && !stderr_open && exit_code.has_value() && pump_finished;
    }
};

}  // namespace

SessionIo standard_session_io() {
    SessionIo io;
    io.start_input_reader = [](Fifo<std::string>::Sender channel) {
        std::thread([channel = std::move(channel)]() mutable {
            // Continues where the request line ended: the same buffered input.
            auto input = os::lock_stdin();
            std::array<char, kInputReadSize> buffer{};
            for (;;) {
                auto n = input.read(buffer);
                if (!n || *n == 0) return;
                if (channel.send(std::string(buffer.data(), *n)) != SendStatus::sent) return;
            }
        }).detach();
    };
    io.start_pump = [](OutputQueue::Receiver queue, OneShot<bool>::Sender done, std::function<void()> taken,
                       std::shared_ptr<OutputGate> gate) {
        std::thread([queue = std::move(queue), done = std::move(done), taken = std::move(taken),
                     gate = std::move(gate)]() mutable {
            // Each stream is locked for one write at a time, not for the
            // pump's whole life: nothing else writes them while the child's
            // output flows, but a pump stuck on a standard output that nobody
            // reads must not keep the launcher's last line off standard error.
            const StreamWriter out = [](std::string_view bytes) { return os::write_all(os::StdStream::out, bytes); };
            const StreamWriter err = [](std::string_view bytes) { return os::write_all(os::StdStream::err, bytes); };
            done.send(pump(std::move(queue), out, err, taken, gate.get()).has_value());
        }).detach();
    };
    io.watch_interrupts = [](std::function<void()> callback) {
        // Without a console handler an interrupt ends the launcher at once,
        // which the child's runner then sees as a closed pipe.
        (void)os::on_interrupt(std::move(callback));
    };
    return io;
}

Result<std::int32_t> relay(spawn::SpawnedProcess spawned, const SessionIo& io, std::chrono::milliseconds shutdown_limit,
                           std::chrono::milliseconds stall_limit) {
    Selector selector;
    const auto& notifier = selector.notifier();
    spawned.stdout_rx.set_notifier(notifier);
    spawned.stderr_rx.set_notifier(notifier);
    spawned.exit_rx.set_notifier(notifier);

    // Plain variables rather than structured bindings: the sources below
    // refer to the receivers.
    auto input = Fifo<std::string>::bounded(kInputChannelChunks);
    auto& input_rx = input.second;
    input_rx.set_notifier(notifier);
    io.start_input_reader(std::move(input.first));

    auto output = OutputQueue::bounded(kOutputQueueChunks);
    std::optional<OutputQueue::Sender> queue(std::move(output.first));
    auto pump_done_channel = OneShot<bool>::make();
    auto& pump_rx = pump_done_channel.second;
    pump_rx.set_notifier(notifier);
    // Each chunk the pump takes makes room in the queue. The loop is woken
    // for it only when it has stopped taking output for want of room: a
    // wake-up for every chunk would find nothing to do but cost a switch.
    // (Progress and stalls are judged from the count at every pass, and the
    // tick brings a pass at least every 100 ms.)
    auto taken = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto room_wanted = std::make_shared<std::atomic<bool>>(false);
    // Closed when the session ends, so that the pump, which may still hold
    // queued output after a failure, writes nothing after the launcher's line.
    const auto gate = std::make_shared<OutputGate>();
    io.start_pump(
        std::move(output.second), std::move(pump_done_channel.first),
        [taken, room_wanted, notifier] {
            taken->fetch_add(1);
            if (room_wanted->exchange(false)) notifier->notify();
        },
        gate);

    auto interrupts = Fifo<int>::unbounded();
    auto& interrupt_rx = interrupts.second;
    interrupt_rx.set_notifier(notifier);
    io.watch_interrupts([tx = std::move(interrupts.first)]() mutable { (void)tx.try_send(0); });

    spawn::ProcessHandle& process = *spawned.process;
    // Each chunk the child's side takes makes room in its queue: the loop looks again.
    process.writer_sender().set_room_notifier(notifier);
    LoopState state;
    // The last time anything moved: output taken from the child or written
    // out, input handed to the child or taken by it, a stream's end, the exit.
    Clock::time_point last_progress = Clock::now();
    const auto moved = [&] { last_progress = Clock::now(); };
    const auto start_shutdown = [&] { state.shutdown_started = Clock::now(); };
    const auto ask_terminate = [&] {
        process.request_terminate();
        state.terminate_requested = true;
        start_shutdown();
    };
    bool first_output = true;
    const auto output_source = [&](Fifo<spawn::Bytes>::Receiver& rx, bool& open, bool is_stderr) {
        return [&rx, &open, is_stderr, &state, &queue, &moved, &first_output, &room_wanted]() {
            if (!open) return false;
            // A full queue takes nothing more: the chunk waits where it is.
            // The wish for room is made before the second look, so that a
            // chunk the pump takes in between either is seen here or wakes
            // the loop.
            if (queue && queue->is_full()) {
                room_wanted->store(true);
                if (queue->is_full()) return false;
            }
            auto chunk = rx.try_recv();
            if (!chunk) {
                if (chunk.error() == RecvError::empty) return false;
                open = false;
                moved();
                return true;
            }
            if (first_output) {
                stage_times::mark(stage_times::kFirstOutput);
                first_output = false;
            }
            if (auto queued = enqueue(*queue, is_stderr, std::move(*chunk)); !queued) {
                state.failure.emplace(std::move(queued).error());
            }
            moved();
            return true;
        };
    };
    auto child_stdout = output_source(spawned.stdout_rx, state.stdout_open, false);
    auto child_stderr = output_source(spawned.stderr_rx, state.stderr_open, true);
    const auto child_input = [&]() {
        if (!state.input_open) return false;
        // Input stays in its channel while the child's queue is full; the
        // reader then waits, and the desktop application's writes wait on
        // the pipe behind it. Once the child is being ended, input goes
        // nowhere and no longer waits for room.
        if (!state.terminate_requested && process.writer_sender().is_full()) return false;
        auto chunk = input_rx.try_recv();
        if (!chunk) {
            if (chunk.error() == RecvError::empty) return false;
            state.input_open = false;
            if (!state.terminate_requested) ask_terminate();
            return true;
        }
        if (state.terminate_requested) return true;
        if (process.writer_sender().try_send(std::move(*chunk)) != SendStatus::sent) {
            state.failure.emplace(Code{kInputBackpressure});
        }
        moved();
        return true;
    };
    const auto child_exit = [&]() {
        if (state.exit_code) return false;
        auto code = spawned.exit_rx.try_recv();
        if (!code && code.error() == RecvError::empty) return false;
        state.exit_code = code ? *code : spawn::kNoExitCode;
        start_shutdown();
        moved();
        return true;
    };
    const auto pump_done = [&]() {
        if (state.pump_finished) return false;
        auto ok = pump_rx.try_recv();
        if (!ok && ok.error() == RecvError::empty) return false;
        if (!ok || !*ok) {
            state.failure.emplace(Code{kHostOutputFailed});
        } else {
            state.pump_finished = true;
        }
        moved();
        return true;
    };
    const auto interrupt = [&]() {
        if (state.shutdown_started) return false;
        auto got = interrupt_rx.try_recv();
        if (!got) return false;
        ask_terminate();
        return true;
    };

    // Since when a queue has been full with its reader taking nothing, and
    // how many chunks that reader had taken then.
    using Stall = std::optional<std::pair<Clock::time_point, std::uint64_t>>;
    const auto stalled = [&](Stall& since, bool full, std::uint64_t so_far, Clock::time_point now,
                             std::chrono::milliseconds limit) {
        if (!full) {
            since.reset();
            return false;
        }
        if (!since || since->second != so_far) {
            since.emplace(now, so_far);
            return false;
        }
        return now - since->first >= limit;
    };
    Stall output_full_since;
    Stall input_full_since;
    std::uint64_t output_taken = 0;
    std::uint64_t input_taken = process.writer_sender().taken();
    while (!state.settled() && !state.failure) {
        (void)selector.select_until(Clock::now() + kShutdownTick, child_stdout, child_stderr, child_input, child_exit,
                                    pump_done, interrupt);
        if (!state.stdout_open && !state.stderr_open) queue.reset();
        const auto now = Clock::now();
        const std::uint64_t output_now = taken->load();
        const auto child_queue = process.writer_sender();
        const std::uint64_t input_now = child_queue.taken();
        if (output_now != output_taken || input_now != input_taken) {
            output_taken = output_now;
            input_taken = input_now;
            moved();
        }
        if (stalled(output_full_since, queue && queue->is_full(), output_now, now, stall_limit)) {
            state.failure.emplace(Code{kHostOutputBackpressure});
        }
        // Only input that waits for the child counts: a child that has
        // taken all it was given and reads no more is not stalling anyone.
        const bool input_waiting = state.input_open && !state.terminate_requested && input_rx.queued() > 0;
        if (!state.failure &&
            stalled(input_full_since, input_waiting && child_queue.is_full(), input_now, now, stall_limit)) {
            state.failure.emplace(Code{kInputBackpressure});
        }
        // The limit counts from the exit or the termination request, and
        // again from each movement after it: output still draining to a slow
        // reader is not a session that failed to end.
        if (!state.failure && state.shutdown_started &&
            now - std::max(*state.shutdown_started, last_progress) >= shutdown_limit) {
            state.failure.emplace(Code{kShutdownUnconfirmed});
        }
    }

    process.terminate();
    gate->close(kPumpStopWait);
    queue.reset();
    { auto drop = std::move(input_rx); }
    spawned.process.reset();
    if (state.failure) return pnl::unexpected(std::move(*state.failure));
    return *state.exit_code;
}

spawn::SessionPlatform launch_session_platform() {
    spawn::SessionPlatform platform;
    setup::SetupOrchestration orchestration = setup::launch_setup_orchestration();
    // The refresh runs once the identity has been chosen and checked: its
    // start and end divide the credentials step into its two stages.
    if (orchestration.refresh) {
        orchestration.refresh = [refresh = std::move(orchestration.refresh)](auto&&... args) -> Result<void> {
            stage_times::mark(stage_times::kIdentity);
            auto refreshed = refresh(std::forward<decltype(args)>(args)...);
            stage_times::mark(stage_times::kRefreshed);
            return refreshed;
        };
    }
    platform.obtain_creds = [obtain = setup::logon_creds_step(setup::AccountSetupPolicy::ExistingOnly,
                                                              setup::system_account_directory(),
                                                              std::move(orchestration))](
                                const sandbox::LogonCredsRequest& request) {
        stage_times::mark(stage_times::kPrepared);
        return obtain(request);
    };
    platform.user_profile = sandbox::launcher_user_profile();
    platform.runner = spawn::system_runner_platform();
    platform.refresh_creds = [](const sandbox::LogonCredsRequest&) -> Result<sandbox::SandboxCreds> {
        // The launch never renews the setup: no second start.
        TRY(setup::require_retry_allowed(setup::AccountSetupPolicy::ExistingOnly));
        return fail("sandbox credentials cannot be renewed");
    };
    return platform;
}

Result<std::int32_t> run_session(const Launch& launch, const spawn::SessionPlatform& platform, const SessionIo& io) {
    const Request& request = launch.request;
    TRY_ASSIGN(const auto workspace, permissions::AbsolutePathBuf::from_absolute_path(request.workspaceRoot));
    std::vector<permissions::AbsolutePathBuf> denied;
    for (const std::string& path : request.denied()) {
        TRY_ASSIGN(auto absolute, permissions::AbsolutePathBuf::from_absolute_path(path));
        denied.push_back(std::move(absolute));
    }
    TRY_ASSIGN(auto env, request.environment());

    spawn::WindowsSandboxSessionRequest session;
    session.command = request.command();
    session.cwd = request.workspaceRoot;
    session.env = std::map<std::string, std::string>(env.begin(), env.end());
    session.permission_profile = &launch.profile;
    session.workspace_roots = {workspace};
    session.quarn_home = request.state();
    session.read_roots = request.reads();
    session.write_roots = request.writes();
    session.deny_read_paths = denied;
    session.deny_write_paths = denied;
    session.stdin_open = true;
    session.backend = spawn::SandboxBackend::elevated;

    TRY_ASSIGN_CONTEXT(spawn::SpawnedProcess spawned, spawn::spawn_windows_sandbox_session_existing_only(session, platform),
                       Code{kStartStage});
    stage_times::mark(stage_times::kRunnerReady);
    return relay(std::move(spawned), io);
}

}  // namespace pnl::launcher
