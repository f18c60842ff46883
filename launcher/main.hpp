// The driver: argument, request, validation, and then the verdict (check
// mode) or the session (session mode). Only this module turns an error into
// output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "permissions/profile.hpp"

namespace pnl::launcher {

inline constexpr std::string_view kCheckArgument = "--check-stdin";
inline constexpr std::string_view kSessionArgument = "--session-stdin";

// The fixed check-mode verdict, line feed included (116 bytes).
inline constexpr std::string_view kCheckVerdict =
    "{\"kind\":\"B-production-native-request-check\",\"nativeExecution\":false,"
    "\"executionAllowed\":false,\"setupExecuted\":false}\n";

// Resolves the profile for the Windows sandbox against the one workspace root
// and checks that an elevated sandbox can enforce it there.
[[nodiscard]] Result<void> check_policy(const permissions::PermissionProfile& profile, std::string_view workspace_root);

// The exit code to end with (the child's, in session mode), or the failure.
[[nodiscard]] Result<std::int32_t> run(const std::vector<std::string>& args);

// The whole program: run, then the diagnostic line and the exit code.
[[noreturn]] void main(int argc, char** argv);

}  // namespace pnl::launcher
