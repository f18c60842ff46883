#include "spawn/session_backend.hpp"

#include <exception>
#include <variant>

#include "common/secret.hpp"
#include "os/io_error.hpp"
#include "permissions/profile_json.hpp"
#include "protocol/frame_fast_path.hpp"
#include "sandbox/resolved_permissions.hpp"
#include "sandbox/root_gathering.hpp"

namespace pnl::spawn {
namespace {

using protocol::FramedMessage;

// ---- Pipe writer -----------------------------------------------------------------------

// What the terminator asks of the pipe writer, and what the writer tells it.
struct WriterControl {
    std::mutex mutex;
    bool terminate = false;
    // Nobody can ask for a terminate any more.
    bool released = false;
    // A write failed: the pipe is dead and nothing more goes out.
    bool dead = false;
    const std::shared_ptr<Notifier> wake = std::make_shared<Notifier>();
};

// Held by every copy of the terminate function; the last one gone lets a
// writer that waits for a terminate end.
struct TerminateToken {
    explicit TerminateToken(std::shared_ptr<WriterControl> c) : control(std::move(c)) {}
    TerminateToken(const TerminateToken&) = delete;
    TerminateToken& operator=(const TerminateToken&) = delete;
    std::shared_ptr<WriterControl> control;
    ~TerminateToken() {
        {
            const std::lock_guard lock(control->mutex);
            control->released = true;
        }
        control->wake->notify();
    }
};

// The one writer of the runner's pipe. It takes the child's input straight
// from the bounded input queue, one chunk at a time, and writes it out as
// "stdin" frames: a runner (or child) that reads slowly blocks the write,
// the queue fills, and the caller sees a full queue instead of this side
// buffering without limit. "close_stdin" follows the last chunk when the
// input is closed; a "terminate" follows every chunk handed over before it
// was asked for (the handle closes the input together with it), so input
// written just before the end is not overtaken and dropped.
void start_runner_pipe_writer(os::Pipe pipe, Fifo<Bytes>::Receiver input, std::shared_ptr<WriterControl> control,
                              bool stdin_open) {
    input.set_notifier(control->wake);
    std::thread([pipe = std::move(pipe), input = std::move(input), control, stdin_open]() mutable {
        protocol::PipeStream stream(pipe);
        const auto write = [&](protocol::Message message) {
            return protocol::write_frame(stream, FramedMessage{protocol::kRunnerProtocolVersion, std::move(message)})
                .has_value();
        };
        const auto terminate_asked = [&] {
            const std::lock_guard lock(control->mutex);
            return control->terminate;
        };
        bool input_open = true;
        for (;;) {
            const std::uint64_t seen = control->wake->epoch();
            if (input_open) {
                auto chunk = input.try_recv();
                if (chunk) {
                    if (!write(protocol::StdinPayload{protocol::encode_bytes(*chunk)})) break;
                    continue;
                }
                if (chunk.error() == RecvError::closed) {
                    input_open = false;
                    if (stdin_open && !terminate_asked() && !write(protocol::CloseStdin{})) break;
                    continue;
                }
            } else {
                bool terminate = false;
                {
                    const std::lock_guard lock(control->mutex);
                    if (control->released && !control->terminate) break;
                    terminate = control->terminate;
                }
                // Nothing follows a terminate.
                if (terminate) {
                    (void)write(protocol::Terminate{});
                    break;
                }
            }
            control->wake->wait(seen);
        }
        const std::lock_guard lock(control->mutex);
        control->dead = true;
        // Dropping the input's receiver makes every later send fail.
    }).detach();
}

struct ReaderOutcome {
    std::optional<std::int32_t> exit_code;
    bool timed_out = false;
};

// Reads the runner's frames until its "exit", its "error", the end of the
// pipe or a read error; then closes both output streams and reports the
// exit code (-1 for none).
void start_runner_stdout_reader(os::Pipe pipe, Fifo<Bytes>::Sender stdout_tx,
                                std::optional<Fifo<Bytes>::Sender> stderr_tx,
                                OneShot<std::int32_t>::Sender exit_tx) {
    std::thread([pipe = std::move(pipe), stdout_tx = std::move(stdout_tx), stderr_tx = std::move(stderr_tx),
                 exit_tx = std::move(exit_tx)]() mutable {
        // Waits for room; a stream whose reader has gone takes nothing more.
        const auto to_stdout = [&](Bytes bytes) { (void)stdout_tx.send(std::move(bytes)); };
        const auto to_stderr = [&](Bytes bytes) {
            if (stderr_tx) {
                (void)stderr_tx->send(std::move(bytes));
            } else {
                to_stdout(std::move(bytes));
            }
        };
        const auto send_runner_error = [&](std::string_view text) { to_stderr(runner_error_line(text)); };
        protocol::PipeStream stream(pipe);
        protocol::StreamFrameReader reader;
        ReaderOutcome outcome;
        for (;;) {
            auto frame = reader.read(stream);
            if (!frame) {
                send_runner_error("runner read failed: " + frame.error().display_chain());
                break;
            }
            if (!*frame) {
                send_runner_error("runner pipe closed before exit");
                break;
            }
            if (auto* data = std::get_if<protocol::StreamData>(&**frame)) {
                Bytes bytes = reader.take_data();
                if (data->kind == protocol::DataKind::child_stderr) {
                    to_stderr(std::move(bytes));
                } else if (data->kind == protocol::DataKind::child_stdout) {
                    to_stdout(std::move(bytes));
                }
                continue;
            }
            auto& message = std::get<FramedMessage>(**frame).message;
            if (auto* output = std::get_if<protocol::OutputPayload>(&message)) {
                // Data the fast path could not read; undecodable data is dropped.
                auto bytes = protocol::decode_bytes(output->data_b64);
                if (!bytes) continue;
                if (output->stream == protocol::OutputStream::err) {
                    to_stderr(std::move(*bytes));
                } else {
                    to_stdout(std::move(*bytes));
                }
            } else if (auto* exit = std::get_if<protocol::ExitPayload>(&message)) {
                outcome.exit_code = exit->exit_code;
                outcome.timed_out = exit->timed_out;
                break;
            } else if (auto* error = std::get_if<protocol::ErrorPayload>(&message)) {
                send_runner_error(error->message);
                break;
            }
        }
        runner_metrics::record_command(outcome.exit_code, outcome.timed_out);
        exit_tx.send(outcome.exit_code.value_or(kNoExitCode));
        // Dropping the pipe and both senders ends the output streams.
    }).detach();
}

std::vector<std::string> path_texts(const std::vector<permissions::AbsolutePathBuf>& paths) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const auto& path : paths) out.emplace_back(path.as_str());
    return out;
}

}  // namespace

Bytes runner_error_line(std::string_view text) { return "runner error: " + std::string(text) + "\n"; }

// ---- Terminator and handle ---------------------------------------------------------------

namespace {
// The exit code of a runner ended because the session went without it.
constexpr std::uint32_t kRunnerEndedExitCode = 1;
}  // namespace

Result<void> ClosureTerminator::kill() {
    if (kill_) return kill_();
    return {};
}

Result<void> ClosureTerminator::signal() {
    if (supports_signals_) return kill();
    return pnl::unexpected(Error::from_os(kInterruptUnsupported, os::kErrorNotSupported));
}

ProcessHandle::ProcessHandle(Fifo<Bytes>::Sender input, std::unique_ptr<ChildTerminator> terminator,
                             std::shared_ptr<ExitState> exit_state, std::shared_ptr<os::Process> runner)
    : input_(std::move(input)),
      terminator_(std::move(terminator)),
      exit_state_(std::move(exit_state)),
      runner_(std::move(runner)) {}

ProcessHandle::~ProcessHandle() {
    terminate();
    if (runner_ && runner_->valid() && !exit_state_->exited.load()) (void)runner_->terminate(kRunnerEndedExitCode);
}

Fifo<Bytes>::Sender ProcessHandle::writer_sender() {
    const std::lock_guard lock(input_mutex_);
    if (input_) return *input_;
    return Fifo<Bytes>::Sender();
}

void ProcessHandle::close_stdin() {
    const std::lock_guard lock(input_mutex_);
    input_.reset();
}

void ProcessHandle::request_terminate() {
    std::unique_ptr<ChildTerminator> terminator;
    {
        const std::lock_guard lock(terminator_mutex_);
        terminator = std::move(terminator_);
    }
    if (!terminator) return;
    (void)terminator->kill();
    // The terminate goes out after the input already handed over; input
    // after it would only stand in its way.
    close_stdin();
}

void ProcessHandle::terminate() {
    request_terminate();
    close_stdin();
}

std::optional<std::int32_t> ProcessHandle::exit_code() const {
    const std::lock_guard lock(exit_state_->mutex);
    return exit_state_->code;
}

// ---- Wiring --------------------------------------------------------------------------------

RunnerDriver start_runner_driver(os::Pipe to_runner, os::Pipe from_runner, bool tty, bool stdin_open) {
    auto [input_tx, input_rx] = Fifo<Bytes>::bounded(kInputQueueChunks);
    auto [stdout_tx, stdout_rx] = Fifo<Bytes>::bounded(kCallerOutputChunks);
    std::optional<Fifo<Bytes>::Sender> stderr_tx;
    std::optional<Fifo<Bytes>::Receiver> stderr_rx;
    if (!tty) {
        auto [tx, rx] = Fifo<Bytes>::bounded(kCallerOutputChunks);
        stderr_tx.emplace(std::move(tx));
        stderr_rx.emplace(std::move(rx));
    }
    auto [exit_tx, exit_rx] = OneShot<std::int32_t>::make();

    auto control = std::make_shared<WriterControl>();
    start_runner_pipe_writer(std::move(to_runner), std::move(input_rx), control, stdin_open);
    start_runner_stdout_reader(std::move(from_runner), std::move(stdout_tx), std::move(stderr_tx), std::move(exit_tx));

    RunnerDriver driver;
    driver.input = std::move(input_tx);
    driver.stdout_rx = std::move(stdout_rx);
    driver.stderr_rx = std::move(stderr_rx);
    driver.exit_rx = std::move(exit_rx);
    // Never waits: the writer sends the terminate once the input handed over
    // before it has gone out.
    driver.terminate = [token = std::make_shared<TerminateToken>(control)]() -> Result<void> {
        {
            const std::lock_guard lock(token->control->mutex);
            if (token->control->dead) return fail("runner pipe writer closed");
            token->control->terminate = true;
        }
        token->control->wake->notify();
        return {};
    };
    return driver;
}

SpawnedProcess spawn_from_driver(RunnerDriver driver, bool stdin_open) {
    // The driver's streams are the caller's.
    Fifo<Bytes>::Receiver out_rx = std::move(driver.stdout_rx);
    Fifo<Bytes>::Receiver err_rx;
    if (driver.stderr_rx) {
        err_rx = std::move(*driver.stderr_rx);
    } else {
        // No error stream of its own: the caller's simply ends.
        auto [err_tx, ended] = Fifo<Bytes>::bounded(1);
        err_rx = std::move(ended);
    }

    auto exit_state = std::make_shared<ExitState>();
    auto [caller_exit_tx, caller_exit_rx] = OneShot<std::int32_t>::make();
    std::thread([runner_exit = std::move(driver.exit_rx), caller_exit = std::move(caller_exit_tx),
                 exit_state]() mutable {
        auto got = runner_exit.recv();
        const std::int32_t code = got ? *got : kNoExitCode;
        {
            const std::lock_guard lock(exit_state->mutex);
            exit_state->code = code;
        }
        exit_state->exited.store(true);
        caller_exit.send(code);
    }).detach();

    auto terminator = std::make_unique<ClosureTerminator>(std::move(driver.terminate), false);
    SpawnedProcess spawned{std::make_unique<ProcessHandle>(std::move(driver.input), std::move(terminator), exit_state,
                                                           std::move(driver.runner)),
                           std::move(out_rx), std::move(err_rx), std::move(caller_exit_rx)};
    if (!stdin_open) spawned.process->close_stdin();
    return spawned;
}

// ---- The backend ------------------------------------------------------------------------------

Result<SpawnedProcess> spawn_windows_sandbox_session_elevated_for_permission_profile_with_policy(
    const WindowsSandboxSessionRequest& request, const SessionPlatform& platform) {
    const std::vector<std::string> deny_read = path_texts(request.deny_read_paths);
    const std::vector<std::string> deny_write = path_texts(request.deny_write_paths);
    TRY_ASSIGN(auto resolved, sandbox::ResolvedWindowsSandboxPermissions::try_from_permission_profile_for_workspace_roots(
                                  *request.permission_profile, request.workspace_roots));

    sandbox::Environment env(request.env.begin(), request.env.end());
    const sandbox::SpawnRootOptions roots{
        .read_roots = request.read_roots,
        .read_roots_include_platform_defaults = request.read_roots_include_platform_defaults,
        .write_roots = request.write_roots,
        .deny_read_paths = deny_read,
        .deny_write_paths = deny_write,
        .force_offline = request.force_offline,
        .use_marker_proxy_settings = request.use_marker_proxy_settings,
    };
    TRY_ASSIGN(sandbox::ElevatedSpawnContext context,
               sandbox::prepare_elevated_spawn_context_for_permissions_with_policy(
                   resolved, request.quarn_home, request.cwd, env, request.command, roots, platform.user_profile,
                   platform.obtain_creds));
    // The password lives in `context.creds` until the runner has started.
    struct Wipe {
        std::string& text;
        ~Wipe() { pnl::wipe(text); }
    } wipe_password{context.creds.password};

    protocol::SpawnRequest spawn;
    spawn.command = request.command;
    spawn.cwd = request.cwd;
    spawn.env = std::map<std::string, std::string>(env.begin(), env.end());
    TRY_ASSIGN(spawn.permission_profile, permissions::to_json_text(*request.permission_profile));
    spawn.workspace_roots = path_texts(request.workspace_roots);
    spawn.quarn_home = context.sandbox_home;
    spawn.real_quarn_home = request.quarn_home;
    spawn.cap_sids = context.cap_sids;
    spawn.network_proxy_restricting_sid = request.network_proxy_restricting_sid;
    spawn.timeout_ms = request.timeout_ms;
    spawn.tty = request.tty;
    spawn.stdin_open = request.stdin_open;

    auto transport = [&]() -> Result<RunnerTransport> {
        try {
            const sandbox::RootRequest root_request{resolved, request.cwd, env, request.quarn_home,
                                                    platform.user_profile};
            sandbox::SetupRootOverrides overrides;
            overrides.read_roots = request.read_roots;
            overrides.write_roots = request.write_roots;
            overrides.deny_read_paths = deny_read;
            overrides.deny_write_paths = deny_write;
            overrides.read_roots_include_platform_defaults = request.read_roots_include_platform_defaults;
            // The policy fingerprints what the child may reach, and the roots
            // the setup grants depend on the runtime (the registered one grants
            // no helper folder: its runner is the package's own). It is built
            // for the runtime whose runner this start launches.
            const sandbox::SetupRuntime runtime =
                platform.runner.registered_core ? sandbox::SetupRuntime::registered : sandbox::SetupRuntime::legacy;
            TRY_ASSIGN(DesktopPolicy desktop,
                       DesktopPolicy::elevated(root_request, std::move(overrides), context.cap_sids,
                                               request.network_proxy_restricting_sid, runtime));
            RunnerStart start{request.quarn_home, request.cwd, {}, context.log_dir, spawn, std::move(desktop)};
            const RunnerAttempt attempt = [&](const sandbox::SandboxCreds& creds) {
                RunnerStart one = start;
                one.creds = creds;
                auto result = spawn_runner_transport(one, platform.runner);
                pnl::wipe(one.creds.password);
                return result;
            };
            const CredsRefresh refresh = [&]() -> Result<sandbox::SandboxCreds> {
                const sandbox::LogonCredsRequest again{resolved,
                                                       request.cwd,
                                                       env,
                                                       request.quarn_home,
                                                       request.read_roots,
                                                       request.read_roots_include_platform_defaults,
                                                       request.write_roots,
                                                       deny_read,
                                                       deny_write,
                                                       request.force_offline,
                                                       request.use_marker_proxy_settings};
                return platform.refresh_creds(again);
            };
            return retry_runner_spawn_once(context.creds, request.command, attempt, refresh);
        } catch (const std::exception& e) {
            return fail(std::string("runner handshake task failed: ") + e.what());
        }
    }();
    if (!transport) return pnl::unexpected(std::move(transport).error());

    auto runner = std::make_shared<os::Process>(std::move(transport->process()));
    auto [to_runner, from_runner] = std::move(*transport).into_files();
    RunnerDriver driver = start_runner_driver(std::move(to_runner), std::move(from_runner), request.tty,
                                              request.stdin_open);
    driver.runner = std::move(runner);
    return spawn_from_driver(std::move(driver), request.stdin_open);
}

Result<SpawnedProcess> spawn_windows_sandbox_session_existing_only(const WindowsSandboxSessionRequest& request,
                                                                   const SessionPlatform& platform) {
    if (request.backend != SandboxBackend::elevated) return fail(Code{kElevatedBackendRequired});
    return spawn_windows_sandbox_session_elevated_for_permission_profile_with_policy(request, platform);
}

}  // namespace pnl::spawn
