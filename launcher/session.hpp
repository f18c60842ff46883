// The session: the child started in the sandbox, and the relay of the
// launcher's standard streams to it and from it until it has ended.
//
//   standard input ▶ input reader thread ─input channel(8)─▶ ┐
//                                                            event loop ─▶ child's input (non-waiting)
//   child's stdout/stderr ─────────────────────────────────▶ │
//                                                            └─output queue(32)─▶ pump thread ▶ stdout/stderr
//
// The loop itself never waits on a queue: while the output queue is full it
// takes no more of the child's output (which slows the child, losing
// nothing), and while the child's input queue is full it takes no more
// input (which slows the desktop application's writes on the pipe). A queue
// that stays full with nothing taken for a while ends the session. The end
// of the launcher's input or a console interrupt asks the child to
// terminate; from then, and from the child's exit, the session has ten
// seconds to finish, counted again from anything that still moves.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/channel.hpp"
#include "common/error.hpp"
#include "launcher/main.hpp"
#include "launcher/output.hpp"
#include "spawn/session_backend.hpp"

namespace pnl::launcher {

inline constexpr std::size_t kInputReadSize = 8'192;
inline constexpr std::size_t kInputChannelChunks = 8;
inline constexpr std::chrono::milliseconds kShutdownTick{100};
inline constexpr std::chrono::milliseconds kShutdownLimit{10'000};
// How long the end of a session waits for a write of standard error that
// the pump has under way, before the launcher's own line may follow.
inline constexpr std::chrono::milliseconds kPumpStopWait{200};
// How long the output queue may stay full with the pump taking nothing
// before the desktop application counts as no longer reading, and the
// child's input queue full with the child taking nothing, while more input
// waits, before the child counts as no longer reading.
inline constexpr std::chrono::milliseconds kOutputStallLimit{10'000};

inline constexpr std::string_view kInputBackpressure = "B_LAUNCH_INPUT_BACKPRESSURE";
inline constexpr std::string_view kHostOutputFailed = "B_LAUNCH_HOST_OUTPUT_FAILED";
inline constexpr std::string_view kShutdownUnconfirmed = "B_LAUNCH_SHUTDOWN_UNCONFIRMED";

// The session's ends in the outside world, each started once on a thread of
// its own: the launcher's standard streams and console, or a test's.
struct SessionIo {
    // Reads the launcher's input in chunks into the channel, waiting while it
    // is full; stops at the end of input, a read error or a closed channel.
    std::function<void(Fifo<std::string>::Sender)> start_input_reader;
    // Runs `pump` (calling `taken` as it does, and stopping when `gate`
    // closes) and reports whether it succeeded.
    std::function<void(OutputQueue::Receiver, OneShot<bool>::Sender, std::function<void()> taken,
                       std::shared_ptr<OutputGate> gate)>
        start_pump;
    // Calls the callback on each console interrupt.
    std::function<void(std::function<void()>)> watch_interrupts;
};

// Standard input (continuing after the request line), standard output and
// error (held for the pump's whole life), and Ctrl+C.
[[nodiscard]] SessionIo standard_session_io();

// Relays until the child's streams have ended, its exit code is known and
// everything has been written; the child is terminated on the way out.
// `shutdown_limit` is the time allowed from the exit or a termination
// request (or from the last movement after it), `stall_limit` the time a
// queue may stay full without moving.
[[nodiscard]] Result<std::int32_t> relay(spawn::SpawnedProcess spawned, const SessionIo& io,
                                         std::chrono::milliseconds shutdown_limit = kShutdownLimit,
                                         std::chrono::milliseconds stall_limit = kOutputStallLimit);

// Starts the child of `launch` in the sandbox (under the start stage) and
// relays it.
[[nodiscard]] Result<std::int32_t> run_session(const Launch& launch, const spawn::SessionPlatform& platform,
                                               const SessionIo& io);

// The platform the launch runs on: the system's accounts, the existing setup
// only, the runner beside the launcher.
[[nodiscard]] spawn::SessionPlatform launch_session_platform();

}  // namespace pnl::launcher
