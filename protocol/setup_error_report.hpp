// The report the setup program leaves when it fails, "setup_error.json" in
// the sandbox folder, and the closed list of codes that it and the launcher
// share. Both sides go through this codec: the setup program writes the
// report, the launcher reads it after a failed run.
//
//   {"code":"helper_dpapi_protect_failed","message":"..."}
//
// Both keys are required, other keys are ignored, and a code outside the
// list makes the report unreadable rather than "unknown": a report that
// names a failure this side does not know is not trusted to mean anything.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace pnl::protocol {

inline constexpr std::string_view kSetupErrorReportFileName = "setup_error.json";
// A report is one code and one message; anything past this is not one.
inline constexpr std::size_t kSetupErrorReportMaxBytes = 1024 * 1024;

// The first nine are the launcher's own (running the setup program); the
// rest are written by the setup program and passed on unchanged.
enum class SetupErrorCode : std::uint8_t {
    OrchestratorSandboxDirCreateFailed,
    OrchestratorElevationCheckFailed,
    OrchestratorElevationRequired,
    OrchestratorPayloadSerializeFailed,
    OrchestratorHelperLaunchFailed,
    OrchestratorHelperLaunchCanceled,
    OrchestratorHelperExitNonzero,
    OrchestratorHelperReportReadFailed,
    OrchestratorHelperIncomplete,
    HelperRequestArgsFailed,
    HelperSandboxDirCreateFailed,
    HelperLogFailed,
    HelperUserProvisionFailed,
    HelperUsersGroupCreateFailed,
    HelperUserCreateOrUpdateFailed,
    HelperDpapiProtectFailed,
    HelperUsersFileWriteFailed,
    HelperSetupMarkerWriteFailed,
    HelperSidResolveFailed,
    HelperCapabilitySidFailed,
    HelperFirewallComInitFailed,
    HelperFirewallPolicyAccessFailed,
    HelperFirewallPolicyIneffective,
    HelperFirewallRuleCreateOrAddFailed,
    HelperFirewallRuleVerifyFailed,
    HelperReadAclHelperSpawnFailed,
    HelperSandboxLockFailed,
    HelperUnknownError,
};
inline constexpr std::size_t kSetupErrorCodeCount = 28;

// The wire and display form: "orchestrator_helper_exit_nonzero".
[[nodiscard]] std::string_view as_str(SetupErrorCode code);
// The form shown when debugging: "OrchestratorHelperExitNonzero".
[[nodiscard]] std::string_view debug_name(SetupErrorCode code);
// Exact match of the wire form only.
[[nodiscard]] std::optional<SetupErrorCode> setup_error_code_from_str(std::string_view text);
// Every code in list order.
[[nodiscard]] const std::array<SetupErrorCode, kSetupErrorCodeCount>& all_setup_error_codes();

struct SetupErrorReport {
    SetupErrorCode code = SetupErrorCode::HelperUnknownError;
    std::string message;
    friend bool operator==(const SetupErrorReport&, const SetupErrorReport&) = default;
};

[[nodiscard]] Result<SetupErrorReport> parse_setup_error_report(std::string_view text);
// Compact, "code" then "message"; fails only for a message that is not UTF-8.
[[nodiscard]] Result<std::string> serialize_setup_error_report(const SetupErrorReport& report);

}  // namespace pnl::protocol
