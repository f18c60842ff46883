// The whole setup program: read the payload, run the refresh (refresh_only)
// or the provisioning (any mode with refresh_only false), note the outcome in
// the sandbox log and, on failure, leave setup_error.json. Nothing goes to
// its standard streams.
#pragma once

#include <string>
#include <vector>

#include "protocol/launch_payload_env.hpp"

namespace pnl::setup_program {

// 0 when the run has finished, kFailureExitCode otherwise.
[[nodiscard]] int run_setup_program(const std::vector<std::string>& args, const protocol::EnvironmentLookup& env);

}  // namespace pnl::setup_program
