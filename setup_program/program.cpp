/*
 * Decodes the setup payload from the arguments, then runs either the refresh or the provisioning
 * depending on refresh_only. Each outcome becomes a note in the sandbox log; a failure also leaves
 * a report in the sandbox folder and yields kFailureExitCode, while success yields 0.
 */
#include "setup_program/program.hpp"

#include "sandbox/logging.hpp"
#include "setup_program/provision.hpp"
#include "setup_program/refresh.hpp"
#include "setup_program/state_folders.hpp"

namespace pnl::setup_program {
namespace {

// Shared failure path for both runs: the log line names the step, the setup error code and the
// message.
int failed_run(const protocol::ElevationPayload& payload, std::string_view what, const Failure& failure) {
    // A linked state folder gets neither line nor report: both would be
    // written wherever the link points.
    if (!sandbox_dir_free_of_links(payload.quarn_home)) return kFailureExitCode;
    sandbox::log_note(std::string(what) + " failed: " + std::string(protocol::as_str(failure.code)) + ": " +
                          failure.message,
                      sandbox_dir_of(payload.quarn_home));
    (void)write_failure_report(payload.quarn_home, failure);
    return kFailureExitCode;
}

int refresh(const protocol::ElevationPayload& payload) {
    const std::string log_dir = sandbox_dir_of(payload.quarn_home);
    auto refreshed = run_refresh(payload);
    if (!refreshed) return failed_run(payload, "setup refresh", refreshed.error());
    // Each skipped grant or denial gets its own line before the summary line.
    for (const auto& skipped : refreshed->skipped) sandbox::log_note("setup refresh: skipped " + skipped, log_dir);
    sandbox::log_note("setup refresh: done (" + grants_summary_text(*refreshed) + ")", log_dir);
    return 0;
}

int provision(const protocol::ElevationPayload& payload) {
    const std::string log_dir = sandbox_dir_of(payload.quarn_home);
    const std::string mode(protocol::setup_mode_str(payload.mode));
    auto provisioned = run_provisioning(payload);
    if (!provisioned) return failed_run(payload, "setup provisioning (" + mode + ")", provisioned.error());
    std::string accounts;
    // Joins the account names with ", ", e.g. "TolvaBOffline, TolvaBOnline" for the two accounts.
    for (const auto& name : provisioned->accounts) accounts += (accounts.empty() ? "" : ", ") + name;
    if (sandbox_dir_free_of_links(payload.quarn_home)) {
        sandbox::log_note("setup provisioning (" + mode + "): done (accounts " + accounts + ")", log_dir);
    }
    return 0;
}

}  // namespace

int run_setup_program(const std::vector<std::string>& args, const protocol::EnvironmentLookup& env) {
    auto payload = read_payload(args, env);
    if (!payload) {
        // Without a home there is nowhere to leave the report: the exit code
        // alone must tell.
        if (auto home = salvage_quarn_home(args, env)) (void)write_failure_report(*home, payload.error());
        return kFailureExitCode;
    }
    return payload->refresh_only ? refresh(*payload) : provision(*payload);
}

}  // namespace pnl::setup_program
