#include "launcher/session.hpp"

#include <array>
#include <atomic>
#include <optional>
#include <thread>

#include "launcher/diagnostics.hpp"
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
    io.start_pump = [](OutputQueue::Receiver queue, OneShot<bool>::Sender done, std::function<void()> taken) {
        std::thread([queue = std::move(queue), done = std::move(done), taken = std::move(taken)]() mutable {
            // Each stream is locked for one write at a time, not for the
            // pump's whole life: nothing else writes them while the child's
            // output flows, but a pump stuck on a standard output that nobody
            // reads must not keep the launcher's last line off standard error.
            const StreamWriter out = [](std::string_view bytes) { return os::write_all(os::StdStream::out, bytes); };
            const StreamWriter err = [](std::string_view bytes) { return os::write_all(os::StdStream::err, bytes); };
            done.send(pump(std::move(queue), out, err, taken).has_value());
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
    // Each chunk the pump takes makes room in the queue: the loop looks again.
    auto taken = std::make_shared<std::atomic<std::uint64_t>>(0);
    io.start_pump(std::move(output.second), std::move(pump_done_channel.first), [taken, notifier] {
        taken->fetch_add(1);
        notifier->notify();
    });

    auto interrupts = Fifo<int>::unbounded();
    auto& interrupt_rx = interrupts.second;
    interrupt_rx.set_notifier(notifier);
    io.watch_interrupts([tx = std::move(interrupts.first)]() mutable { (void)tx.try_send(0); });

    spawn::ProcessHandle& process = *spawned.process;
    LoopState state;
    const auto start_shutdown = [&] { state.shutdown_started = Clock::now(); };
    const auto output_source = [&](Fifo<spawn::Bytes>::Receiver& rx, bool& open, bool is_stderr) {
        return [&rx, &open, is_stderr, &state, &queue]() {
            // A full queue takes nothing more: the chunk waits where it is.
            if (!open || (queue && queue->is_full())) return false;
            auto chunk = rx.try_recv();
            if (!chunk) {
                if (chunk.error() == RecvError::empty) return false;
                open = false;
                return true;
            }
            if (auto queued = enqueue(*queue, is_stderr, std::move(*chunk)); !queued) {
                state.failure.emplace(std::move(queued).error());
            }
            return true;
        };
    };
    auto child_stdout = output_source(spawned.stdout_rx, state.stdout_open, false);
    auto child_stderr = output_source(spawned.stderr_rx, state.stderr_open, true);
    const auto child_input = [&]() {
        if (!state.input_open) return false;
        auto chunk = input_rx.try_recv();
        if (!chunk) {
            if (chunk.error() == RecvError::empty) return false;
            state.input_open = false;
            process.request_terminate();
            start_shutdown();
            return true;
        }
        if (process.writer_sender().try_send(std::move(*chunk)) != SendStatus::sent) {
            state.failure.emplace(Code{kInputBackpressure});
        }
        return true;
    };
    const auto child_exit = [&]() {
        if (state.exit_code) return false;
        auto code = spawned.exit_rx.try_recv();
        if (!code && code.error() == RecvError::empty) return false;
        state.exit_code = code ? *code : spawn::kNoExitCode;
        start_shutdown();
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
        return true;
    };
    const auto interrupt = [&]() {
        if (state.shutdown_started) return false;
        auto got = interrupt_rx.try_recv();
        if (!got) return false;
        process.request_terminate();
        start_shutdown();
        return true;
    };

    // Since when the output queue has been full with the pump taking
    // nothing, and how many chunks the pump had taken then.
    std::optional<std::pair<Clock::time_point, std::uint64_t>> full_since;
    while (!state.settled() && !state.failure) {
        (void)selector.select_until(Clock::now() + kShutdownTick, child_stdout, child_stderr, child_input, child_exit,
                                    pump_done, interrupt);
        if (!state.stdout_open && !state.stderr_open) queue.reset();
        const auto now = Clock::now();
        if (queue && queue->is_full()) {
            const std::uint64_t so_far = taken->load();
            if (!full_since || full_since->second != so_far) {
                full_since.emplace(now, so_far);
            } else if (now - full_since->first >= stall_limit) {
                state.failure.emplace(Code{kHostOutputBackpressure});
            }
        } else {
            full_since.reset();
        }
        if (!state.failure && state.shutdown_started && now - *state.shutdown_started >= shutdown_limit) {
            state.failure.emplace(Code{kShutdownUnconfirmed});
        }
    }

    process.terminate();
    queue.reset();
    { auto drop = std::move(input_rx); }
    spawned.process.reset();
    if (state.failure) return pnl::unexpected(std::move(*state.failure));
    return *state.exit_code;
}

spawn::SessionPlatform launch_session_platform() {
    spawn::SessionPlatform platform;
    platform.obtain_creds = setup::logon_creds_step(setup::AccountSetupPolicy::ExistingOnly,
                                                    setup::system_account_directory(),
                                                    setup::launch_setup_orchestration());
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
    return relay(std::move(spawned), io);
}

}  // namespace pnl::launcher
