/*
 * Starts the command runner as the sandbox account and carries it through to its "spawn_ready"
 * answer. spawn_runner_transport picks the runner program, settles the desktop, creates the two
 * pipes, logs on and starts the runner, then runs the handshake: verify a registered alias,
 * connect both pipes from the runner's pid, write the request, read the reply. Any failure after
 * the process exists terminates it. retry_runner_spawn_once wraps one such attempt with at most
 * one retry, using the RunnerLogonError and RunnerStartupError payloads to decide.
 * sandbox_start_error_details maps the same payloads to diagnostic detail codes.
 */
#include "spawn/runner_transport.hpp"

#include <array>
#include <thread>

#include "common/ascii.hpp"
#include "common/channel.hpp"
#include "common/secret.hpp"
#include "os/command_line.hpp"
#include "os/files.hpp"
#include "os/filesystem.hpp"
#include "os/hashing.hpp"
#include "os/io_error.hpp"
#include "os/os_error.hpp"
#include "os/random.hpp"
#include "sandbox/cap.hpp"
#include "setup/app_package.hpp"
#include "setup/helper_materialization.hpp"

namespace pnl::spawn {
namespace {

// Names match ASCII case-insensitively, and the first match in map order wins. The returned view
// points into `env`, so the map must outlive it.
std::optional<std::string_view> env_value(const Environment& env, std::string_view name) {
    for (const auto& [key, value] : env) {
        if (ascii_iequal(key, name)) return value;
    }
    return std::nullopt;
}

// The release runner beside the launcher, held open for reading while the
// start runs and checked against the digest that the request pins.
struct PinnedRunner {
    std::string path;
    os::FileHandle handle;
};

// 4 GiB; a file of this size or larger is refused before any byte is hashed.
constexpr std::uint64_t kGitDigestInputLimit = std::uint64_t{4} * 1024 * 1024 * 1024;

// Reads from the handle's current position in 64 KiB chunks until a read returns zero, feeds each
// chunk to one SHA-256 stream and returns the digest in lower-case hex. Any provider or stream
// failure ends with an error and no partial digest.
Result<std::string> file_sha256(const os::FileHandle& file) {
    TRY_ASSIGN(const auto meta, os::handle_metadata(file));
    if (meta.size >= kGitDigestInputLimit) return fail("Git input digest limit");
    auto provider = os::Sha256Provider::open();
    if (!provider) return fail("Git digest provider unavailable");
    auto stream = provider->stream();
    if (!stream) return fail("Git digest computation failed");
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        TRY_ASSIGN(const std::size_t n, os::read_file(file, buffer));
        if (n == 0) break;
        if (!stream->update(std::string_view(buffer.data(), n))) return fail("Git digest computation failed");
    }
    auto digest = stream->finish();
    if (!digest) return fail("Git digest computation failed");
    return lower_hex(*digest);
}

// Worked example: current exe "C:\a\launcher.exe" gives "C:\a\" followed by the runner file name.
// An exe path with no separator gives the bare file name.
Result<PinnedRunner> pinned_release_runner(const Environment& env, const RunnerPlatform& platform) {
    TRY_ASSIGN(const std::string exe, platform.current_exe());
    const auto slash = exe.find_last_of("\\/");
    const std::string sibling =
        (slash == std::string::npos ? std::string() : exe.substr(0, slash + 1)) + std::string(setup::kRunnerFileName);
    // The canonical path is both the path that is opened and hashed and the one returned, so the
    // launched path is the one that was checked.
    TRY_ASSIGN(std::string path, os::canonical_path(sibling));
    TRY_ASSIGN(os::FileHandle handle, os::open_pinned(path, false));
    // A missing digest variable is a failure, not a reason to skip the check.
    const auto expected = env_value(env, kGitOnceRunnerDigestVariable);
    if (!expected) return fail("Git runner release digest missing");
    TRY_ASSIGN(const std::string actual, file_sha256(handle));
    // The comparison is exact string equality against lower-case hex, so an upper-case digest in
    // the environment does not match.
    if (actual != *expected) return fail("Git runner release digest mismatch");
    return PinnedRunner{std::move(path), std::move(handle)};
}

// Writes the request as one frame tagged with the runner protocol version.
Result<void> send_spawn_request_on(os::Pipe& pipe, const protocol::SpawnRequest& request) {
    protocol::PipeStream stream(pipe);
    return protocol::write_frame(stream, protocol::FramedMessage{protocol::kRunnerProtocolVersion, request});
}

// Both the wait for a whole frame and the read that follows are bounded by one deadline computed
// here. The read alone is not given a fresh `limit`.
Result<void> read_spawn_ready_on(os::Pipe& pipe, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    TRY_CONTEXT(protocol::wait_for_complete_frame(pipe, deadline), "wait for runner spawn_ready");
    // The wait ends early for a frame larger than the pipe holds; a runner
    // that stalls in the middle of one is held to the same deadline.
    protocol::DeadlineReader stream(pipe, deadline);
    TRY_ASSIGN(auto frame, protocol::read_frame(stream));
    if (!frame) return fail("runner pipe closed before spawn_ready");
    if (std::holds_alternative<protocol::SpawnReady>(frame->message)) return {};
    if (auto* error = std::get_if<protocol::ErrorPayload>(&frame->message)) {
        // The runner's error payload is kept whole, so its stage and Windows code stay available
        // to the retry decision and to the detail codes.
        return pnl::unexpected(runner_startup_error(std::move(*error)));
    }
    return fail("expected spawn_ready from runner, got " + protocol::debug_string(frame->message));
}

}  // namespace

// ---- Errors -------------------------------------------------------------------

Error runner_logon_error(std::uint32_t code) {
    // The code travels as a payload, so callers find it with Error::find and never parse the text.
    return Error("CreateProcessWithLogonW failed: " + std::to_string(code)).with_payload(RunnerLogonError{code});
}

Error runner_startup_error(protocol::ErrorPayload payload) {
    // The text has the form "runner failed during <stage debug name>: <message>", with " (Windows
    // error N)" appended only when the payload carries a code.
    std::string text = "runner failed during " + std::string(protocol::debug_name(payload.stage)) + ": " +
                       payload.message;
    if (payload.windows_error_code) text += " (Windows error " + std::to_string(*payload.windows_error_code) + ")";
    return Error(std::move(text)).with_payload(RunnerStartupError{std::move(payload)});
}

// ---- The transport ---------------------------------------------------------------

Result<void> RunnerTransport::send_spawn_request(const protocol::SpawnRequest& request) {
    return send_spawn_request_on(pipe_in_, request);
}

Result<void> RunnerTransport::read_spawn_ready(std::chrono::milliseconds limit) {
    return read_spawn_ready_on(pipe_out_, limit);
}

// The process is moved into a local that is destroyed on return, which releases the handle. The
// two pipes are handed to the caller.
std::pair<os::Pipe, os::Pipe> RunnerTransport::into_files() && {
    os::Process released = std::move(process_);
    return {std::move(pipe_in_), std::move(pipe_out_)};
}

// ---- Pipes ------------------------------------------------------------------------

std::string pipe_name_for(unsigned __int128 value, std::string_view suffix) {
    // Digits are inserted at the front, so the most significant digit comes first. The do-while
    // yields "0" for a zero value. Example: value 0x1a with suffix "-in" gives the prefix, then
    // "1a-in".
    std::string hex;
    do {
        hex.insert(hex.begin(), "0123456789abcdef"[static_cast<unsigned>(value & 0xf)]);
        value >>= 4;
    } while (value != 0);
    return std::string(kRunnerPipePrefix) + hex + std::string(suffix);
}

// The 16 random bytes are folded big-endian into one 128-bit value. Both names share it and differ
// only in their suffix.
Result<PipeNames> pipe_pair() {
    std::array<std::uint8_t, 16> bytes{};
    TRY(os::fill_random(bytes));
    unsigned __int128 value = 0;
    for (const std::uint8_t b : bytes) value = (value << 8) | b;
    return PipeNames{pipe_name_for(value, "-in"), pipe_name_for(value, "-out")};
}

std::string runner_pipe_sddl(std::string_view account_sid) { return "D:(A;;GA;;;" + std::string(account_sid) + ")"; }

// The account name is resolved to its SID on every call, and that SID alone is granted access to
// the pipe.
Result<os::PipeServer> create_runner_pipe(std::string_view name, os::PipeDirection direction,
                                          std::string_view account_name) {
    TRY_ASSIGN(const auto sid, sandbox::resolve_sid(account_name));
    TRY_ASSIGN(const std::string sid_text, sandbox::string_from_sid_bytes(sid));
    return os::create_named_pipe(name, direction, runner_pipe_sddl(sid_text));
}

Result<void> connect_pipe(os::PipeServer& pipe, std::uint32_t runner_pid) {
    // Connects first, then checks the client's pid. Any client other than `runner_pid` turns the
    // connection into a permission_denied error.
    TRY(pipe.connect());
    TRY_ASSIGN(const std::uint32_t client, pipe.client_process_id());
    if (client != runner_pid) {
        // A refusal of ours, not the system's: no Windows error number.
        return pnl::unexpected(os::io_error(os::IoErrorKind::permission_denied,
                                            "named pipe client pid " + std::to_string(client) +
                                                " did not match runner pid " + std::to_string(runner_pid)));
    }
    return {};
}

Result<void> connect_pipe_with_timeout(os::PipeServer& pipe, std::uint32_t runner_pid, std::string_view label,
                                       std::chrono::milliseconds limit) {
    // The label is copied because the worker thread keeps its own copy of it.
    const std::string name(label);
    // Not a structured binding: a lambda below refers to the receiver.
    auto channel = OneShot<Result<void>>::make();
    auto result_tx = std::move(channel.first);
    auto& result_rx = channel.second;
    // The thread only borrows the pipe: every way out of this function joins
    // it first, and a blocked connect is cancelled before that join.
    std::thread worker([&pipe, runner_pid, name, tx = std::move(result_tx)]() mutable {
        auto result = connect_pipe(pipe, runner_pid);
        if (!result) result = pnl::unexpected(std::move(result).error().context("connect " + name));
        (void)tx.send(std::move(result));
    });
    // With a deadline, `take` waits until then; without one, it only polls. A closed channel means
    // the worker ended without sending, which becomes an error. An empty channel gives nullopt.
    const auto take = [&](std::optional<Deadline> deadline) -> std::optional<Result<void>> {
        auto got = deadline ? result_rx.recv_until(*deadline) : result_rx.try_recv();
        if (got) return std::move(*got);
        if (got.error() == RecvError::closed) {
            return Result<void>(fail("runner " + name + " connect thread exited before reporting its result"));
        }
        return std::nullopt;
    };
    auto result = take(std::chrono::steady_clock::now() + limit);
    if (!result) {
        const std::string timed_out =
            "timed out after " + std::to_string(limit.count()) + "ms connecting runner " + name;
        // On the timeout path the blocked connect must be cancelled first, or the join below could
        // wait forever.
        auto cancelled = pipe.cancel_connect();
        if (cancelled) {
            // The cancel worked: the report is the time-out, and whatever the cancelled connect
            // later sends is never read.
            result = Result<void>(fail(timed_out));
        } else if (cancelled.error().first_os_code() == os::kErrorNotFound) {
            // The connect returned on its own just now, and its result
            // stands; or it had not begun, and then gives up at once (the
            // cancel is remembered), which is the time-out.
            worker.join();
            // After the join, an empty channel or an aborted connect both count as the time-out.
            // Any other late result, success or failure, is returned as it stands.
            auto late = take(std::nullopt);
            if (!late) return fail(timed_out);
            if (!*late && late->error().first_os_code() == os::kErrorOperationAborted) return fail(timed_out);
            return std::move(*late);
        } else {
            // Any other cancel failure is reported with its OS code, or 0 when it has none.
            result = Result<void>(fail("CancelSynchronousIo failed for runner " + name + " connect thread: " +
                                       std::to_string(cancelled.error().first_os_code().value_or(0))));
        }
    }
    worker.join();
    return std::move(*result);
}

std::string runner_command_line(std::string_view runner, const PipeNames& names) {
    // Each of the three parts is quoted separately, so spaces in the runner path or the pipe names
    // stay within one argument.
    return os::quote_windows_arg(runner) + " " + os::quote_windows_arg("--pipe-in=" + names.in) + " " +
           os::quote_windows_arg("--pipe-out=" + names.out);
}

bool is_git_once_environment(const Environment& env) {
    // The variable name matches case-insensitively, but the value must match kGitOnceModeValue
    // exactly.
    const auto mode = env_value(env, kGitOnceModeVariable);
    return mode && *mode == kGitOnceModeValue;
}

// ---- Starting the runner ---------------------------------------------------------

RunnerPlatform system_runner_platform() {
    RunnerPlatform platform;
    // registered_core_requested is consulted again on every find_runner call, not only once when
    // the platform is built below.
    platform.find_runner = [](std::string_view quarn_home, sandbox::LogDir log_dir) {
        return setup::resolve_command_runner(
            quarn_home, log_dir,
            setup::current_runner_lookup(setup::registered_core_requested() ? setup::RegisteredCore::requested
                                                                            : setup::RegisteredCore::not_requested));
    };
    platform.desktop_for = [](std::string_view account, const DesktopPolicy& policy, sandbox::LogDir log_dir) {
        return shared_private_desktop_for_user(account, policy, log_dir);
    };
    platform.current_exe = [] { return os::current_exe_path(); };
    platform.registered_core = setup::registered_core_requested();
    platform.registered_runner_alias = [](std::string_view quarn_home, std::string_view account) {
        return setup::registered_runner_alias(quarn_home, account);
    };
    platform.verify_registered_runner = [](const os::Process& runner, std::string_view alias) {
        return setup::verify_registered_core_runner(runner, alias);
    };
    return platform;
}

// The order of steps matters. The runner is chosen, the desktop is fixed into the request, and the
// pipes exist before the logon. The handshake runs only after the process exists, so every failure
// from then on can terminate it.
Result<RunnerTransport> spawn_runner_transport(const RunnerStart& start, const RunnerPlatform& platform) {
    const sandbox::LogDir log_dir =
        start.log_dir ? sandbox::LogDir(std::string_view(*start.log_dir)) : sandbox::LogDir(std::nullopt);
    protocol::SpawnRequest request = start.request;
    const Environment env(request.env.begin(), request.env.end());
    const bool git_once = is_git_once_environment(env);
    // A Git-once start must bring its own desktop name in the request and no policy, because a
    // policy would replace that name with a shared, cached desktop.
    if (git_once && (start.desktop_policy || !request.private_desktop_name)) {
        return fail("Git operation requires its own non-cached desktop");
    }

    std::optional<PinnedRunner> pinned;
    std::string runner;
    if (git_once) {
        TRY_ASSIGN(PinnedRunner found, pinned_release_runner(env, platform));
        runner = found.path;
        pinned.emplace(std::move(found));
    } else {
        TRY_ASSIGN(runner, platform.find_runner(start.quarn_home, log_dir));
    }
    std::optional<std::string> alias;
    // Git-once starts never use the registered alias. They always run the digest-pinned release
    // runner.
    if (!git_once && platform.registered_core) {
        if (!platform.registered_runner_alias || !platform.verify_registered_runner) {
            return fail("registered Core runner cannot be verified on this platform");
        }
        TRY_ASSIGN(std::string found, platform.registered_runner_alias(start.quarn_home, start.creds.username));
        alias = found;
        // The alias replaces the runner path, and below it also turns on logon with profile.
        runner = std::move(found);
    }

    if (start.desktop_policy) {
        TRY_ASSIGN_CONTEXT(std::string desktop, platform.desktop_for(start.creds.username, *start.desktop_policy, log_dir),
                           Code{kDesktopStage});
        // A desktop chosen from the policy overrides any name already present in the request.
        request.private_desktop_name = std::move(desktop);
    }

    TRY_ASSIGN_CONTEXT(const PipeNames names, pipe_pair(), Code{kPipeCreateStage});
    // "-in" is outbound (launcher writes) and "-out" is inbound (launcher reads). Both admit only
    // the account named in the credentials.
    TRY_ASSIGN_CONTEXT(os::PipeServer pipe_in, create_runner_pipe(names.in, os::PipeDirection::outbound, start.creds.username),
                       Code{kPipeCreateStage});
    TRY_ASSIGN_CONTEXT(os::PipeServer pipe_out,
                       create_runner_pipe(names.out, os::PipeDirection::inbound, start.creds.username),
                       Code{kPipeCreateStage});

    os::LogonStart logon;
    logon.username = start.creds.username;
    logon.password = start.creds.password;
    // A path that is no valid text could not have been named on a command line.
    logon.application = runner;
    logon.command_line = runner_command_line(runner, names);
    logon.cwd = start.cwd;
    logon.logon_flags = alias ? os::kLogonWithProfile : 0;
    logon.creation_flags = os::kCreateNoWindow | os::kCreateUnicodeEnvironment;
    auto started = os::start_with_logon(logon);
    // The password copy is wiped whether or not the start succeeded, before any error returns.
    wipe(logon.password);
    // A failure with no OS code is reported as logon code 0, which is not refreshable.
    if (!started) return pnl::unexpected(runner_logon_error(started.error().first_os_code().value_or(0)));
    os::Process process = std::move(*started);

    const auto shake = [&]() -> Result<void> {
        // The alias runner is verified before either pipe is accepted from it.
        if (alias) TRY(platform.verify_registered_runner(process, *alias));
        // The pipes are connected in a fixed order, "-in" then "-out", each with its own connect
        // time limit.
        TRY_CONTEXT(connect_pipe_with_timeout(pipe_in, process.id(), "pipe-in"), Code{kPipeConnectStage});
        TRY_CONTEXT(connect_pipe_with_timeout(pipe_out, process.id(), "pipe-out"), Code{kPipeConnectStage});
        TRY_CONTEXT(send_spawn_request_on(pipe_in.pipe(), request), Code{kRequestWriteStage});
        TRY_CONTEXT(read_spawn_ready_on(pipe_out.pipe(), kSpawnReadyTimeout), Code{kHandshakeStage});
        return {};
    };
    auto shaken = shake();
    if (shaken) {
        if (alias) {
            sandbox::debug_log("registered_core_runner_ready pid=" + std::to_string(process.id()) +
                                   " package_verified=true pipes_authenticated=true",
                               log_dir);
        }
        return RunnerTransport(std::move(pipe_in).into_pipe(), std::move(pipe_out).into_pipe(), std::move(process));
    }
    (void)process.terminate(1);
    if (!git_once) return pnl::unexpected(std::move(shaken).error());
    const auto ended = process.wait_for(kGitOnceRunnerExitWait);
    // `joined` is true only when the wait itself succeeded and reported an end within
    // kGitOnceRunnerExitWait.
    const bool joined = ended && ended->has_value();
    return pnl::unexpected(std::move(shaken).error().context(
        std::string("Git startup failed; runner joined=") + (joined ? "true" : "false") + "; child Job unverified"));
}

// ---- Retry -------------------------------------------------------------------------

bool is_refreshable_windows_error(std::uint32_t code) {
    // Only these three Windows codes count as problems that new credentials could cure.
    return code == kErrorNoSuchLogonSession || code == kErrorLogonFailure || code == kErrorAccountDisabled;
}

// Checks each path component of the first argument, split on either separator, for "WindowsApps"
// in any case. Example: "C:\Program Files\WindowsApps\x.exe" is true, while
// "...\WindowsAppsX\x.exe" is false. An empty command is false.
bool command_targets_windows_apps(const std::vector<std::string>& command) {
    if (command.empty()) return false;
    std::string_view rest = command.front();
    while (!rest.empty()) {
        const auto sep = rest.find_first_of("\\/");
        if (ascii_iequal(rest.substr(0, sep), "WindowsApps")) return true;
        if (sep == std::string_view::npos) break;
        rest.remove_prefix(sep + 1);
    }
    return false;
}

bool is_refreshable_sandbox_creds_error(const Error& error, const std::vector<std::string>& command) {
    // A logon error is checked before a startup error. An error carrying neither payload is never
    // refreshable.
    if (const auto* logon = error.find<RunnerLogonError>()) return is_refreshable_windows_error(logon->code);
    if (const auto* startup = error.find<RunnerStartupError>()) {
        const auto& payload = startup->payload;
        // Runner failures count only at the spawn_child stage, and only when they carry a Windows
        // code.
        if (payload.stage != protocol::ErrorStage::spawn_child || !payload.windows_error_code) return false;
        const std::uint32_t code = *payload.windows_error_code;
        // For a WindowsApps target, a missing logon session is not treated as a credentials
        // problem.
        if (code == kErrorNoSuchLogonSession && command_targets_windows_apps(command)) return false;
        return is_refreshable_windows_error(code);
    }
    return false;
}

Result<RunnerTransport> retry_runner_spawn_once(const sandbox::SandboxCreds& creds,
                                                const std::vector<std::string>& command, const RunnerAttempt& attempt,
                                                const CredsRefresh& refresh) {
    auto result = [&]() -> Result<RunnerTransport> {
        auto first = attempt(creds);
        if (first) return first;
        const auto* logon = first.error().find<RunnerLogonError>();
        // Already-running is retried at once with the same credentials and no refresh, and its
        // result is final.
        if (logon && logon->code == kErrorServiceAlreadyRunning) return attempt(creds);
        if (!is_refreshable_sandbox_creds_error(first.error(), command)) return first;
        // If the refresh fails, its error is returned in place of the first attempt's error.
        TRY_ASSIGN(sandbox::SandboxCreds renewed, refresh());
        auto second = attempt(renewed);
        wipe(renewed.password);
        return second;
    }();
    // One metric is recorded per call, covering both attempts.
    runner_metrics::record("startup", result ? "success" : "error");
    return result;
}

std::optional<StartErrorDetail> sandbox_start_error_details(const Error& error) {
    if (const auto* logon = error.find<RunnerLogonError>()) return StartErrorDetail{kLogonDetail, logon->code};
    if (const auto* startup = error.find<RunnerStartupError>()) {
        const auto code = startup->payload.windows_error_code;
        // A stage outside these cases falls through to the OS-code check below. A startup detail
        // may carry no Windows error.
        switch (startup->payload.stage) {
            case protocol::ErrorStage::read_spawn_request: return StartErrorDetail{kRunnerReadRequestDetail, code};
            case protocol::ErrorStage::spawn_child: return StartErrorDetail{kRunnerSpawnChildDetail, code};
            case protocol::ErrorStage::write_spawn_ready: return StartErrorDetail{kRunnerWriteReadyDetail, code};
        }
    }
    if (const auto os_code = error.first_os_code()) return StartErrorDetail{kIoDetail, *os_code};
    return std::nullopt;
}

namespace runner_metrics {
// These counters do nothing, so callers can call them freely at any point.
void record(std::string_view, std::string_view) {}
void record_command(std::optional<std::int32_t>, bool) {}
}  // namespace runner_metrics

}  // namespace pnl::spawn
