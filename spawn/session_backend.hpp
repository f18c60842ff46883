// A sandboxed child driven through the command runner.
//
// The backend prepares the spawn context, starts the runner (see
// runner_transport.hpp) and then wires the runner's two pipes to channels:
//
//   caller ──input queue(128)──▶ ┐
//   terminate ───────────────────┴▶ pipe writer ▶ runner
//   runner ▶ output reader ─┬─ caller stdout(256)
//                           ├─ caller stderr(256)
//                           └─ runner exit ▶ exit task ▶ caller exit
//
// The child's output is never dropped on the way: every queue of it waits
// for room, so a caller that takes output slowly slows the reader, the
// reader stops reading the runner's pipe, and the runner and the child wait
// in turn. (A queue that overwrote what its reader had not yet taken would
// lose output silently.) Input is paced the same way in the other
// direction: the pipe writer takes a chunk only once the last one is written,
// so a child that reads slowly fills the input queue, and the caller, which
// must not wait, holds its input back until there is room.
//
// The reader puts each chunk straight into the caller's queue: a thread in
// between that only moved chunks from one queue to the next would cost every
// chunk one more hand-off and wake-up, and hold nothing the caller's queue
// does not. Each of those boxes is a thread of its own; every channel end is
// owned by one of them, so a thread that outlives the session touches
// nothing freed.
// Once the child runs nothing here fails toward the caller: a runner that
// reports an error, dies or breaks its pipe shows up as a "runner error: "
// line on the child's error stream and an exit code of -1.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.hpp"
#include "common/error.hpp"
#include "permissions/absolute_path.hpp"
#include "permissions/profile.hpp"
#include "protocol/ipc_framed.hpp"
#include "sandbox/spawn_context.hpp"
#include "spawn/runner_transport.hpp"

namespace pnl::spawn {

inline constexpr std::size_t kInputQueueChunks = 128;
// What the reader may hold of one stream before it waits for the caller.
// Every chunk of the way can be up to 64 KiB and, since nothing is dropped,
// every queue can be full at once: a child writing flat out costs the
// launcher at most about 18 MiB of queued output (256 + 32 chunks, with the
// session's queue).
inline constexpr std::size_t kCallerOutputChunks = 256;
inline constexpr std::int32_t kNoExitCode = -1;

inline constexpr std::string_view kElevatedBackendRequired = "B_EXISTING_SANDBOX_ELEVATED_BACKEND_REQUIRED";
inline constexpr std::string_view kInterruptUnsupported = "process interrupt is not supported by this process backend";

enum class SandboxBackend { elevated, restricted_token };

// What the caller asks for. Borrowed members must outlive the call.
struct WindowsSandboxSessionRequest {
    std::vector<std::string> command;
    std::string cwd;
    std::map<std::string, std::string> env;
    const permissions::PermissionProfile* permission_profile = nullptr;
    std::vector<permissions::AbsolutePathBuf> workspace_roots;
    std::string quarn_home;
    std::optional<std::vector<std::string>> read_roots;
    std::optional<std::vector<std::string>> write_roots;
    std::vector<permissions::AbsolutePathBuf> deny_read_paths;
    std::vector<permissions::AbsolutePathBuf> deny_write_paths;
    bool read_roots_include_platform_defaults = false;
    bool force_offline = false;
    bool use_marker_proxy_settings = false;
    std::optional<std::string> network_proxy_restricting_sid;
    std::optional<std::uint64_t> timeout_ms;
    bool tty = false;
    bool stdin_open = true;
    SandboxBackend backend = SandboxBackend::elevated;
};

using Bytes = std::string;

// Ends the child. `signal` is the interrupt, which only some backends have.
class ChildTerminator {
public:
    virtual ~ChildTerminator() = default;
    [[nodiscard]] virtual Result<void> kill() = 0;
    [[nodiscard]] virtual Result<void> signal() = 0;
};

class ClosureTerminator final : public ChildTerminator {
public:
    ClosureTerminator(std::function<Result<void>()> kill, bool supports_signals)
        : kill_(std::move(kill)), supports_signals_(supports_signals) {}
    [[nodiscard]] Result<void> kill() override;
    [[nodiscard]] Result<void> signal() override;

private:
    std::function<Result<void>()> kill_;
    bool supports_signals_;
};

// What the backend's threads share with the process handle.
struct ExitState {
    std::atomic<bool> exited{false};
    std::mutex mutex;
    std::optional<std::int32_t> code;
};

// The caller's hold on the child. Each part has its own lock, never two at
// once. Dropping it terminates the child.
class ProcessHandle {
public:
    // `runner`, when given, is ended when the handle goes before the runner
    // has reported the child's exit: a runner stuck behind input its child
    // never reads would otherwise outlive the session, and the child with it
    // (on Windows the runner's job ends the child when the runner ends).
    ProcessHandle(Fifo<Bytes>::Sender input, std::unique_ptr<ChildTerminator> terminator,
                  std::shared_ptr<ExitState> exit_state, std::shared_ptr<os::Process> runner = nullptr);
    ~ProcessHandle();
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    // A sender for the child's input; once input is closed, one whose every
    // send fails.
    [[nodiscard]] Fifo<Bytes>::Sender writer_sender();
    void close_stdin();
    // Asks the child to end, at most once per handle; the outcome is not awaited.
    void request_terminate();
    // request_terminate, and no more input after it.
    void terminate();

    [[nodiscard]] bool has_exited() const { return exit_state_->exited.load(); }
    [[nodiscard]] std::optional<std::int32_t> exit_code() const;

private:
    std::mutex input_mutex_;
    std::optional<Fifo<Bytes>::Sender> input_;
    std::mutex terminator_mutex_;
    std::unique_ptr<ChildTerminator> terminator_;
    std::shared_ptr<ExitState> exit_state_;
    std::shared_ptr<os::Process> runner_;
};

struct SpawnedProcess {
    std::unique_ptr<ProcessHandle> process;
    Fifo<Bytes>::Receiver stdout_rx;
    Fifo<Bytes>::Receiver stderr_rx;
    OneShot<std::int32_t>::Receiver exit_rx;
};

// ---- Wiring a connected runner ------------------------------------------------------

// What the runner's pipes become. Used by the backend, and by tests with a
// runner of their own.
struct RunnerDriver {
    Fifo<Bytes>::Sender input;
    Fifo<Bytes>::Receiver stdout_rx;
    std::optional<Fifo<Bytes>::Receiver> stderr_rx;
    OneShot<std::int32_t>::Receiver exit_rx;
    std::function<Result<void>()> terminate;
    // The runner's process, when the driver was started for one.
    std::shared_ptr<os::Process> runner;
};
[[nodiscard]] RunnerDriver start_runner_driver(os::Pipe to_runner, os::Pipe from_runner, bool tty, bool stdin_open);
[[nodiscard]] SpawnedProcess spawn_from_driver(RunnerDriver driver, bool stdin_open);

// The bytes of the "runner error: " line.
[[nodiscard]] Bytes runner_error_line(std::string_view text);

// ---- The entry points -----------------------------------------------------------------

// How the backend obtains credentials and starts the runner; the program's
// own, or a test's.
struct SessionPlatform {
    sandbox::ObtainSandboxCreds obtain_creds;
    sandbox::UserProfile user_profile;
    RunnerPlatform runner;
    // Renewed credentials after a refreshable failure, or why there are none.
    std::function<Result<sandbox::SandboxCreds>(const sandbox::LogonCredsRequest&)> refresh_creds;
};

[[nodiscard]] Result<SpawnedProcess> spawn_windows_sandbox_session_elevated_for_permission_profile_with_policy(
    const WindowsSandboxSessionRequest& request, const SessionPlatform& platform);

// The launch's entry: the elevated backend only, and never a repair.
[[nodiscard]] Result<SpawnedProcess> spawn_windows_sandbox_session_existing_only(
    const WindowsSandboxSessionRequest& request, const SessionPlatform& platform);

}  // namespace pnl::spawn
