// Starting the command runner and connecting to it.
//
// The launcher does not start the sandboxed child itself: it starts the
// command runner as the sandbox account, hands it two named pipes on its
// command line, sends it the spawn request and waits for "spawn_ready". The
// pipes admit only the sandbox account (their security descriptor names no
// one else), and each connection is accepted only from the runner's own
// process, so another process of that account cannot take the runner's place.
//
//   launcher ──"-in" pipe──▶ runner        frames to the runner
//   launcher ◀──"-out" pipe── runner       frames from the runner
//
// A logon or start that fails for a reason that new credentials could cure is
// retried once; everything after the runner's process exists ends, on
// failure, with the runner terminated.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "os/pipes.hpp"
#include "os/process.hpp"
#include "os/win32_errors.hpp"
#include "protocol/ipc_framed.hpp"
#include "protocol/stage_codes.hpp"
#include "sandbox/logging.hpp"
#include "sandbox/spawn_context.hpp"
#include "spawn/desktop.hpp"

namespace pnl::spawn {

inline constexpr std::chrono::milliseconds kRunnerConnectTimeout{15'000};
inline constexpr std::chrono::milliseconds kSpawnReadyTimeout{15'000};
inline constexpr std::chrono::milliseconds kGitOnceRunnerExitWait{5'000};

inline constexpr std::string_view kRunnerPipePrefix = "\\\\.\\pipe\\quarn-runner-";
inline constexpr std::string_view kGitOnceModeVariable = "TOLVA_B_GIT_ONCE_PROCESS_MODE";
inline constexpr std::string_view kGitOnceModeValue = "stage-v1";
inline constexpr std::string_view kGitOnceRunnerDigestVariable = "TOLVA_B_GIT_ONCE_RUNNER_SHA256";

using os::kErrorAccountDisabled;
using os::kErrorLogonFailure;
using os::kErrorNoSuchLogonSession;
using os::kErrorServiceAlreadyRunning;

// Detail codes of a failed start.
inline constexpr std::string_view kLogonDetail = "B_LAUNCH_LOGON";
inline constexpr std::string_view kRunnerReadRequestDetail = "B_LAUNCH_RUNNER_READ_REQUEST";
inline constexpr std::string_view kRunnerSpawnChildDetail = "B_LAUNCH_RUNNER_SPAWN_CHILD";
inline constexpr std::string_view kRunnerWriteReadyDetail = "B_LAUNCH_RUNNER_WRITE_READY";
using protocol::kIoDetail;

// Stage codes attached here.
using protocol::kDesktopStage;
using protocol::kHandshakeStage;
using protocol::kPipeConnectStage;
using protocol::kPipeCreateStage;
using protocol::kRequestWriteStage;

// The logon call itself failed; `code` is its Windows error number. Found on
// an error with Error::find<RunnerLogonError>().
struct RunnerLogonError {
    std::uint32_t code = 0;
};
[[nodiscard]] Error runner_logon_error(std::uint32_t code);

// The runner answered the spawn request with an "error" message.
struct RunnerStartupError {
    protocol::ErrorPayload payload;
};
[[nodiscard]] Error runner_startup_error(protocol::ErrorPayload payload);

// A started runner whose two pipes are connected.
class RunnerTransport {
public:
    RunnerTransport(os::Pipe pipe_in, os::Pipe pipe_out, os::Process process)
        : pipe_in_(std::move(pipe_in)), pipe_out_(std::move(pipe_out)), process_(std::move(process)) {}

    [[nodiscard]] Result<void> send_spawn_request(const protocol::SpawnRequest& request);
    // The runner's first frame: success for "spawn_ready", a RunnerStartupError
    // for "error", a failure for anything else, the end of the pipe, or no
    // whole frame within `limit`.
    [[nodiscard]] Result<void> read_spawn_ready(std::chrono::milliseconds limit = kSpawnReadyTimeout);

    [[nodiscard]] os::Process& process() { return process_; }
    // The pipe to the runner and the pipe from it; the process handle closes
    // unless it was taken out of process() before.
    [[nodiscard]] std::pair<os::Pipe, os::Pipe> into_files() &&;

private:
    os::Pipe pipe_in_;
    os::Pipe pipe_out_;
    os::Process process_;
};

struct PipeNames {
    std::string in;
    std::string out;
};
// Two pipe names from one random 128-bit value in lower-case hex without
// leading zeros.
[[nodiscard]] Result<PipeNames> pipe_pair();
[[nodiscard]] std::string pipe_name_for(unsigned __int128 value, std::string_view suffix);

// "D:(A;;GA;;;<SID>)": generic-all for the sandbox account, nobody else.
[[nodiscard]] std::string runner_pipe_sddl(std::string_view account_sid);
[[nodiscard]] Result<os::PipeServer> create_runner_pipe(std::string_view name, os::PipeDirection direction,
                                                        std::string_view account_name);

// Accepts the runner on `pipe`, refusing any other client process.
[[nodiscard]] Result<void> connect_pipe(os::PipeServer& pipe, std::uint32_t runner_pid);
// The same, on a thread of its own, given up after `limit`.
[[nodiscard]] Result<void> connect_pipe_with_timeout(os::PipeServer& pipe, std::uint32_t runner_pid,
                                                     std::string_view label,
                                                     std::chrono::milliseconds limit = kRunnerConnectTimeout);

// The runner's command line: its path, "--pipe-in=<in>", "--pipe-out=<out>",
// each quoted for the Windows command line.
[[nodiscard]] std::string runner_command_line(std::string_view runner, const PipeNames& names);

using Environment = std::map<std::string, std::string>;
[[nodiscard]] bool is_git_once_environment(const Environment& env);

// What starting one runner takes.
struct RunnerStart {
    std::string quarn_home;
    std::string cwd;
    sandbox::SandboxCreds creds;
    std::optional<std::string> log_dir;
    protocol::SpawnRequest request;
    std::optional<DesktopPolicy> desktop_policy;
};

// How the transport finds the runner program and starts processes; the
// program's own by default, replaced in tests.
struct RunnerPlatform {
    std::function<Result<std::string>(std::string_view quarn_home, sandbox::LogDir log_dir)> find_runner;
    std::function<Result<std::string>(std::string_view account, const DesktopPolicy& policy, sandbox::LogDir log_dir)>
        desktop_for;
    std::function<Result<std::string>()> current_exe;
    // The registered runtime of an installed package: when it is asked for,
    // the runner is the alias recorded for the account, and the started
    // process must prove to be the package's own runner.
    bool registered_core = false;
    std::function<Result<std::string>(std::string_view quarn_home, std::string_view account)> registered_runner_alias;
    std::function<Result<void>(const os::Process& runner, std::string_view alias)> verify_registered_runner;
};
[[nodiscard]] RunnerPlatform system_runner_platform();

[[nodiscard]] Result<RunnerTransport> spawn_runner_transport(const RunnerStart& start,
                                                             const RunnerPlatform& platform);

// One start and, when its failure calls for it, one more: with the same
// credentials after ERROR_SERVICE_ALREADY_RUNNING, with renewed ones after a
// refreshable logon or child-start failure.
using RunnerAttempt = std::function<Result<RunnerTransport>(const sandbox::SandboxCreds&)>;
using CredsRefresh = std::function<Result<sandbox::SandboxCreds>()>;
[[nodiscard]] Result<RunnerTransport> retry_runner_spawn_once(const sandbox::SandboxCreds& creds,
                                                              const std::vector<std::string>& command,
                                                              const RunnerAttempt& attempt,
                                                              const CredsRefresh& refresh);

[[nodiscard]] bool is_refreshable_windows_error(std::uint32_t code);
[[nodiscard]] bool command_targets_windows_apps(const std::vector<std::string>& command);
[[nodiscard]] bool is_refreshable_sandbox_creds_error(const Error& error, const std::vector<std::string>& command);

struct StartErrorDetail {
    std::string_view code;
    std::optional<std::uint32_t> windows_error;
    friend bool operator==(const StartErrorDetail&, const StartErrorDetail&) = default;
};
// The detail code of a failed start for the diagnostic line, if any.
[[nodiscard]] std::optional<StartErrorDetail> sandbox_start_error_details(const Error& error);

// Usage counters. This program installs no metrics client, so they record
// nothing; the calls stand where a client would count.
namespace runner_metrics {
void record(std::string_view phase, std::string_view outcome);
void record_command(std::optional<std::int32_t> exit_code, bool timed_out);
}  // namespace runner_metrics

}  // namespace pnl::spawn
