// Handing one text payload to a helper program. A payload that fits a
// Windows command line travels as one argument; a longer one travels in
// environment variables, and the command line carries only the switch
// "--launch-payload-env". The receiving program reassembles it:
//
//   QUARN_SANDBOX_LAUNCH_COUNT   number of chunks, decimal
//   QUARN_SANDBOX_LAUNCH_BYTES   length of the whole payload in UTF-8 bytes, decimal
//   QUARN_SANDBOX_LAUNCH_<i>     chunk i (0, 1, ... without leading zeros)
//
// Chunks are consecutive pieces of at most kPayloadChunkBytes bytes that
// never end inside a character, so chunks 0..COUNT-1 joined are the payload
// and have BYTES bytes. Windows compares variable names without regard to
// case, so every variable whose name begins with the prefix in that sense is
// a payload variable, and stale ones are removed however they are spelled.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace pnl::protocol {

inline constexpr std::string_view kLaunchPayloadPrefix = "QUARN_SANDBOX_LAUNCH_";
inline constexpr std::string_view kLaunchPayloadCountVariable = "QUARN_SANDBOX_LAUNCH_COUNT";
inline constexpr std::string_view kLaunchPayloadBytesVariable = "QUARN_SANDBOX_LAUNCH_BYTES";
inline constexpr std::string_view kLaunchPayloadEnvArgument = "--launch-payload-env";

inline constexpr std::size_t kMaxLaunchPayloadBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kPayloadChunkBytes = 16 * 1024;
inline constexpr std::size_t kMaxPayloadChunks = 1025;
// Longer payloads (in UTF-16 code units) leave the command line for the
// environment; this one still fits a Windows command line with room to spare.
inline constexpr std::size_t kCommandLinePayloadMaxUnits = 24'000;

using EnvironmentMap = std::map<std::string, std::string>;

// A process start as planned before it happens: the program, its arguments,
// and the changes to the environment it inherits (removals first, then the
// variables set).
struct ProcessCommand {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> env_removed;
    std::vector<std::pair<std::string, std::string>> env_set;
};

// Adds the payload variables to `env`, replacing any payload variables it
// held. On failure `env` is unchanged.
[[nodiscard]] Result<void> encode(std::string_view payload, EnvironmentMap& env);

[[nodiscard]] bool is_key(std::string_view name);
// Equality and prefix test of names as Windows compares environment names:
// UTF-16 code unit by code unit, ignoring case.
[[nodiscard]] bool environment_key_eq(std::string_view name, std::string_view text);
[[nodiscard]] bool environment_key_starts_with(std::string_view name, std::string_view prefix);
[[nodiscard]] bool needs_environment(std::string_view payload);

// Prepares `command` (its program already set) to carry the payload, given
// the launcher's own environment, whose payload variables the helper must not
// inherit. Fails only when the payload cannot be encoded; the command is then
// left as it was.
[[nodiscard]] Result<void> configure_command(ProcessCommand& command, std::string_view payload,
                                             const std::vector<std::pair<std::string, std::string>>& launcher_env);
// The same with the running process's environment.
[[nodiscard]] Result<void> configure_command(ProcessCommand& command, std::string_view payload);

// ---- The receiving side --------------------------------------------------------

// A variable of the environment the helper was started with, or nothing.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The payload the variables carry, checked against every promise above:
// COUNT in 1..=kMaxPayloadChunks, each chunk present and at most
// kPayloadChunkBytes long, the whole BYTES long and within
// kMaxLaunchPayloadBytes. Anything else is refused rather than repaired: a
// helper must never act on a payload it only partly received.
[[nodiscard]] Result<std::string> decode_from_environment(const EnvironmentLookup& lookup);
// The same with the running process's environment.
[[nodiscard]] Result<std::string> decode_from_process_environment();

}  // namespace pnl::protocol
