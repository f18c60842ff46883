// One conversation of the command runner with the launcher, over the two
// connected pipes (protocol/ipc_framed.hpp):
//
//   1. read one "spawn_request"; a failure is answered with "error" at stage
//      "read_spawn_request";
//   2. start the child it describes (os/child_process.hpp), confined to the
//      request's capability SIDs, on its private desktop, in a job; a request
//      without a private desktop is refused (ERROR_INVALID_PARAMETER), since
//      the child would share the user's; before the child starts, the
//      runner's own token gets a default DACL of its logon session and
//      SYSTEM; a failure is answered with "error" at stage "spawn_child" and
//      the system's code;
//   3. answer "spawn_ready" with the child's process id;
//   4. relay: the child's standard output and error become "output" frames as
//      they come; "stdin" frames go to the child's input, "close_stdin" closes
//      it, "terminate" ends the child (exit code 1), "resize" and anything
//      else is ignored; the end of the in-pipe ends the child too, as does a
//      failed write to the out-pipe (nobody is listening any more);
//   5. once the child has exited and both its streams have ended, "exit" with
//      its code and whether the request's time limit ended it.
//
// Threads: one reads the in-pipe, one writes the child's input, one reads
// each of the child's streams; the calling thread owns the child, applies the
// time limit and terminates. Frames to the launcher go through one writer
// under a lock, so that they never interleave.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "os/pipes.hpp"

namespace pnl::runner {

// The most bytes of one stream that one "output" frame carries.
inline constexpr std::size_t kOutputChunkBytes = 64 * 1024;
// The launcher's input chunks that wait for the child to read them. When
// they are all waiting the runner reads no more of the launcher's pipe, and
// the launcher holds its input back in turn.
inline constexpr std::size_t kInputQueueChunks = 64;
// How often the owner of the child looks at it, at the time limit and at the
// requests of the other threads.
inline constexpr std::chrono::milliseconds kChildPollInterval{10};
// The longest time limit taken as given; a request's larger "timeout_ms" is
// cut to it.
inline constexpr std::chrono::milliseconds kLongestTimeLimit{std::chrono::hours(24 * 365 * 10)};
// The exit code a "terminate" (or the launcher going away) gives the child.
inline constexpr std::uint32_t kTerminatedExitCode = 1;

// Serves the launcher until the conversation ends; the runner's exit code:
// 0 once "exit" was sent, 1 when the start failed or the launcher went away.
[[nodiscard]] int serve(os::Pipe& in, os::Pipe& out);

}  // namespace pnl::runner
