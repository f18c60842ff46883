// Marks of the launch's stages, for the session benchmark: where the time
// between the program's start and the child's first output byte goes.
//
// Off unless the launcher's own environment names a file in
// LAUNCH_STAGE_TIMES_FILE (Windows path text on a local drive, "C:\...";
// its folder must exist; any other path is ignored). Then
// each mark appends one line "<stage> <ns>" to that file, where <ns> is the
// steady clock's reading in nanoseconds (the machine's monotonic clock, the
// one a benchmark that starts the launcher reads too). Nothing else changes:
// no byte of the launcher's output, no decision, no order of steps; a file
// that cannot be opened or written is ignored. The request cannot turn it
// on, and the child's environment never carries it (the child's comes from
// the request). The lines hold stage names and clock readings only.
#pragma once

#include <string_view>

namespace pnl::launcher::stage_times {

inline constexpr std::string_view kVariable = "LAUNCH_STAGE_TIMES_FILE";

// The stages, in the order a session passes them.
inline constexpr std::string_view kMain = "main";                // the driver begins
inline constexpr std::string_view kRequest = "request";          // the request line has been read
inline constexpr std::string_view kValidated = "validated";      // decoded, validated, policy checked
inline constexpr std::string_view kVerified = "verified";        // location checked, payload verified and pinned
inline constexpr std::string_view kPrepared = "prepared";        // spawn context up to the identity
inline constexpr std::string_view kIdentity = "identity";        // identity selected and checked
inline constexpr std::string_view kRefreshed = "refreshed";      // the setup's refresh has returned
inline constexpr std::string_view kRunnerReady = "runner_ready"; // runner started, "spawn_ready" received
inline constexpr std::string_view kFirstOutput = "first_output"; // the child's first output reached the loop

// Appends the mark when marks are on; does nothing otherwise.
void mark(std::string_view stage);

}  // namespace pnl::launcher::stage_times
