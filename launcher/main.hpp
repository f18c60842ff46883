// The driver: argument, request, validation, and then the verdict (check
// mode) or the session (session mode). Only this module turns an error into
// output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "launcher/input.hpp"
#include "os/stdio.hpp"
#include "permissions/profile.hpp"

namespace pnl::launcher {

inline constexpr std::string_view kCheckArgument = "--check-stdin";
inline constexpr std::string_view kSessionArgument = "--session-stdin";

// The fixed check-mode verdict, line feed included (116 bytes).
inline constexpr std::string_view kCheckVerdict =
    "{\"kind\":\"B-production-native-request-check\",\"nativeExecution\":false,"
    "\"executionAllowed\":false,\"setupExecuted\":false}\n";

// What a launch derives from its request before anything is opened: the
// request, valid, and its permission profile, which the Windows sandbox has
// been found able to enforce.
struct Launch {
    Request request;
    permissions::PermissionProfile profile;
};

// The request line from `input`, under the input stage. The driver reads
// standard input this way; the inspector reads a file the same way, so that
// it refuses what the launcher would refuse.
[[nodiscard]] Result<std::string> read_request_line(os::BufferedInput& input);

// Decoding, validation, the profile and the policy check, each failure
// marked with its stage. The one derivation of a launch: check mode, session
// mode and the inspector all go through it. The line is released once it
// has been decoded.
[[nodiscard]] Result<Launch> derive_launch(std::string line);

// Resolves the profile for the Windows sandbox against the one workspace root
// and checks that an elevated sandbox can enforce it there.
[[nodiscard]] Result<void> check_policy(const permissions::PermissionProfile& profile, std::string_view workspace_root);

// The exit code to end with (the child's, in session mode), or the failure.
// An exception that escapes a step (an allocation failing under a memory
// cap) is that step's failure, with the step's stage.
[[nodiscard]] Result<std::int32_t> run(const std::vector<std::string>& args);

// The whole program: run, then the diagnostic line and the exit code.
[[noreturn]] void main(int argc, char** argv);

}  // namespace pnl::launcher
