/*
 * Maps each setup error code to its wire name and its debug name through one table, and reads and
 * writes the two-key JSON report built on those names. Lookups by code index the table by the
 * enumeration's value, which holds only because a compile-time check proves that each row sits at
 * its code's position; lookups by text scan the table. Parsing checks the JSON, reads the record
 * while ignoring unknown keys, and turns the code text back into a code before it reads the
 * message. Serializing writes the code's wire name and then the message.
 */
#include "protocol/setup_error_report.hpp"

#include "common/json.hpp"
#include "protocol/json_writer.hpp"

namespace pnl::protocol {
namespace {

// One row of the table: the code, the snake_case form written into reports, and the PascalCase
// form used when debugging.
struct CodeNames {
    SetupErrorCode code;
    std::string_view wire;
    std::string_view debug;
};

// The array's size is kSetupErrorCodeCount. A surplus row does not compile. A missing row is
// value-initialized with code 0, so the order check below fails on it.
constexpr std::array<CodeNames, kSetupErrorCodeCount> kCodes = {{
    {SetupErrorCode::OrchestratorSandboxDirCreateFailed, "orchestrator_sandbox_dir_create_failed",
     "OrchestratorSandboxDirCreateFailed"},
    {SetupErrorCode::OrchestratorElevationCheckFailed, "orchestrator_elevation_check_failed",
     "OrchestratorElevationCheckFailed"},
    {SetupErrorCode::OrchestratorElevationRequired, "orchestrator_elevation_required", "OrchestratorElevationRequired"},
    {SetupErrorCode::OrchestratorPayloadSerializeFailed, "orchestrator_payload_serialize_failed",
     "OrchestratorPayloadSerializeFailed"},
    {SetupErrorCode::OrchestratorHelperLaunchFailed, "orchestrator_helper_launch_failed",
     "OrchestratorHelperLaunchFailed"},
    {SetupErrorCode::OrchestratorHelperLaunchCanceled, "orchestrator_helper_launch_canceled",
     "OrchestratorHelperLaunchCanceled"},
    {SetupErrorCode::OrchestratorHelperExitNonzero, "orchestrator_helper_exit_nonzero", "OrchestratorHelperExitNonzero"},
    {SetupErrorCode::OrchestratorHelperReportReadFailed, "orchestrator_helper_report_read_failed",
     "OrchestratorHelperReportReadFailed"},
    {SetupErrorCode::OrchestratorHelperIncomplete, "orchestrator_helper_incomplete", "OrchestratorHelperIncomplete"},
    {SetupErrorCode::HelperRequestArgsFailed, "helper_request_args_failed", "HelperRequestArgsFailed"},
    {SetupErrorCode::HelperSandboxDirCreateFailed, "helper_sandbox_dir_create_failed", "HelperSandboxDirCreateFailed"},
    {SetupErrorCode::HelperLogFailed, "helper_log_failed", "HelperLogFailed"},
    {SetupErrorCode::HelperUserProvisionFailed, "helper_user_provision_failed", "HelperUserProvisionFailed"},
    {SetupErrorCode::HelperUsersGroupCreateFailed, "helper_users_group_create_failed", "HelperUsersGroupCreateFailed"},
    {SetupErrorCode::HelperUserCreateOrUpdateFailed, "helper_user_create_or_update_failed",
     "HelperUserCreateOrUpdateFailed"},
    {SetupErrorCode::HelperDpapiProtectFailed, "helper_dpapi_protect_failed", "HelperDpapiProtectFailed"},
    {SetupErrorCode::HelperUsersFileWriteFailed, "helper_users_file_write_failed", "HelperUsersFileWriteFailed"},
    {SetupErrorCode::HelperSetupMarkerWriteFailed, "helper_setup_marker_write_failed", "HelperSetupMarkerWriteFailed"},
    {SetupErrorCode::HelperSidResolveFailed, "helper_sid_resolve_failed", "HelperSidResolveFailed"},
    {SetupErrorCode::HelperCapabilitySidFailed, "helper_capability_sid_failed", "HelperCapabilitySidFailed"},
    {SetupErrorCode::HelperFirewallComInitFailed, "helper_firewall_com_init_failed", "HelperFirewallComInitFailed"},
    {SetupErrorCode::HelperFirewallPolicyAccessFailed, "helper_firewall_policy_access_failed",
     "HelperFirewallPolicyAccessFailed"},
    {SetupErrorCode::HelperFirewallPolicyIneffective, "helper_firewall_policy_ineffective",
     "HelperFirewallPolicyIneffective"},
    {SetupErrorCode::HelperFirewallRuleCreateOrAddFailed, "helper_firewall_rule_create_or_add_failed",
     "HelperFirewallRuleCreateOrAddFailed"},
    {SetupErrorCode::HelperFirewallRuleVerifyFailed, "helper_firewall_rule_verify_failed",
     "HelperFirewallRuleVerifyFailed"},
    {SetupErrorCode::HelperReadAclHelperSpawnFailed, "helper_read_acl_helper_spawn_failed",
     "HelperReadAclHelperSpawnFailed"},
    {SetupErrorCode::HelperSandboxLockFailed, "helper_sandbox_lock_failed", "HelperSandboxLockFailed"},
    {SetupErrorCode::HelperUnknownError, "helper_unknown_error", "HelperUnknownError"},
}};

// Row i must hold the code whose value is i, because as_str and debug_name index the table instead
// of searching it. For example, HelperUnknownError has value 27 and must be the last row.
constexpr bool table_in_enum_order() {
    for (std::size_t i = 0; i < kCodes.size(); ++i) {
        if (static_cast<std::size_t>(kCodes[i].code) != i) return false;
    }
    return true;
}
// The check runs at compile time, so a row out of place stops the build instead of mislabelling
// reports.
static_assert(table_in_enum_order(), "the code table follows the enumeration");

}  // namespace

// Indexes by the code's numeric value, which the order check above makes equal to the row
// position.
std::string_view as_str(SetupErrorCode code) { return kCodes[static_cast<std::size_t>(code)].wire; }

std::string_view debug_name(SetupErrorCode code) { return kCodes[static_cast<std::size_t>(code)].debug; }

// Scans all 28 rows and compares only the wire form, case-sensitively. "HelperUnknownError" or
// "HELPER_UNKNOWN_ERROR" returns nullopt.
std::optional<SetupErrorCode> setup_error_code_from_str(std::string_view text) {
    for (const auto& entry : kCodes) {
        if (entry.wire == text) return entry.code;
    }
    return std::nullopt;
}

// Built on the first call, which the language makes thread-safe for a function-local static, and
// returned by reference so that every caller shares one array.
const std::array<SetupErrorCode, kSetupErrorCodeCount>& all_setup_error_codes() {
    static const auto codes = [] {
        std::array<SetupErrorCode, kSetupErrorCodeCount> out{};
        for (std::size_t i = 0; i < kCodes.size(); ++i) out[i] = kCodes[i].code;
        return out;
    }();
    return codes;
}

// Both keys are declared as known, and other keys are ignored. The code is resolved before the
// message is read, so a report whose code and message are both bad fails on the code.
Result<SetupErrorReport> parse_setup_error_report(std::string_view text) {
    TRY_ASSIGN(const json::View doc, json::check(text));
    TRY_ASSIGN(const json::Record record,
               json::Record::read(doc, "SetupErrorReport", {"code", "message"}, json::UnknownKeys::ignore));
    TRY_ASSIGN(const std::string code_text, record.required<std::string>("code"));
    const auto code = setup_error_code_from_str(code_text);
    // Text outside the list fails the whole parse. It does not fall back to HelperUnknownError,
    // the struct's default.
    if (!code) return pnl::unexpected(record.invalid_value("code", code_text, "a setup error code"));
    SetupErrorReport report;
    report.code = *code;
    TRY_ASSIGN(report.message, record.required<std::string>("message"));
    return report;
}

Result<std::string> serialize_setup_error_report(const SetupErrorReport& report) {
    std::string out;
    JsonWriter writer(out);
    // The key results and the code's string result are discarded: the keys are ASCII literals and
    // the wire forms come from the table.
    writer.begin_object();
    (void)writer.key("code");
    (void)writer.string(as_str(report.code));
    (void)writer.key("message");
    // Only the message comes from outside. When it is not UTF-8, the partly written text is
    // dropped and only the error is returned.
    if (!writer.string(report.message)) return fail("setup error message is not valid UTF-8");
    writer.end_object();
    return out;
}

}  // namespace pnl::protocol
