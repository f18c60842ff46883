// The driver: argument, request, validation, and then the verdict (check
// mode) or the session (session mode). Only this module turns an error into
// output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "os/stdio.hpp"
#include "request/derive.hpp"

namespace pnl::launcher {

inline constexpr std::string_view kCheckArgument = "--check-stdin";
inline constexpr std::string_view kSessionArgument = "--session-stdin";

// The fixed check-mode verdict, line feed included (116 bytes).
inline constexpr std::string_view kCheckVerdict =
    "{\"kind\":\"B-production-native-request-check\",\"nativeExecution\":false,"
    "\"executionAllowed\":false,\"setupExecuted\":false}\n";

// The request layer's names, as the launcher's modules use them.
using request::Launch;
using request::Request;

// The exit code to end with (the child's, in session mode), or the failure.
// An exception that escapes a step (an allocation failing under a memory
// cap) is that step's failure, with the step's stage.
[[nodiscard]] Result<std::int32_t> run(const std::vector<std::string>& args);

// The whole program: run, then the diagnostic line and the exit code.
[[noreturn]] void main(int argc, char** argv);

}  // namespace pnl::launcher
