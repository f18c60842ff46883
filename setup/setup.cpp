/*
 * Runs the sandbox setup program for two jobs: a refresh that rewrites the sandbox's roots and
 * deny rules, and an interactive provisioning of the sandbox accounts. Each job builds an
 * ElevationPayload and encodes it. It then launches the setup program found next to the current
 * executable, or by a supplied locator, either as a windowless child or through an elevation
 * prompt. A nonzero exit becomes an error read from setup_error.json. Runs with identical encoded
 * payloads are deduplicated across threads through a process-wide single-flight table, so
 * concurrent callers share one launch and its result. Provisioning of a registered runtime is left
 * to the service.
 */
#include "setup/setup.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "os/accounts.hpp"
#include "os/command_line.hpp"
#include "os/elevation.hpp"
#include "os/file_store.hpp"
#include "os/env.hpp"
#include "os/filesystem.hpp"
#include "os/process.hpp"
#include "os/security.hpp"
#include "protocol/launch_payload_env.hpp"
#include "sandbox/cap.hpp"
#include "sandbox/logging.hpp"
#include "setup/helper_materialization.hpp"

namespace pnl::setup {
namespace {

// The setup program with the encoded payload as its one argument (or in the
// environment when it is too long for one), without a window.
Result<os::Command> setup_program_command(const std::string& program, std::string_view encoded) {
    // The program is set so the protocol layer can plan the arguments around it; only its
    // arguments and environment edits are copied into the OS command.
    protocol::ProcessCommand planned;
    planned.program = program;
    TRY(protocol::configure_command(planned, encoded));
    os::Command command;
    command.program = program;
    command.args = std::move(planned.args);
    command.creation_flags = os::kCreateNoWindow;
    command.env_removed = std::move(planned.env_removed);
    command.env_set = std::move(planned.env_set);
    return command;
}

constexpr std::string_view kRefreshNote = "setup refresh: ";
constexpr std::string_view kOrchestratorNote = "setup orchestrator: ";
constexpr std::string_view kRegisteredNeedsServiceMessage =
    "registered Core requires the sandbox service; retry service setup";
constexpr std::string_view kRegisteredReconciliationMessage = "registered Core reconciliation requires the sandbox service";
// A wait without a time limit, taken in steps that the process's wait accepts.
constexpr std::chrono::hours kWaitStep{1};

// An error that can be handed to every waiter of a flight.
struct SharedSetupError {
    // The failure's text, which each waiter receives as its own error.
    std::string message;
    // Kept when the error carried a SetupErrorCode, so each waiter rebuilds a failure with the
    // same code.
    std::optional<SetupErrorCode> code;
};

// One run in progress. Waiters block on `done` under `mutex` until `result` holds a value.
struct SetupFlight {
    std::mutex mutex;
    std::condition_variable done;
    // Empty while the run is under way; then nullopt (success) or the error.
    std::optional<std::optional<SharedSetupError>> result;
};

struct SetupFlights {
    std::mutex mutex;
    // Keyed by the encoded payload; the transparent comparator allows heterogeneous lookups.
    std::map<std::string, std::shared_ptr<SetupFlight>, std::less<>> by_payload;
};

SetupFlights& setup_flights() {
    // Never destroyed: a detached thread may still be waiting at exit.
    static auto* flights = new SetupFlights;
    return *flights;
}

// A setup failure keeps its code and message. Any other error becomes its display chain with no
// code.
SharedSetupError share(const Error& error) {
    if (auto f = extract_failure(error)) return {std::move(f->message), f->code};
    return {error.display_chain(), std::nullopt};
}

Result<void> unshare(const std::optional<SharedSetupError>& shared) {
    if (!shared) return {};
    // Each waiter gets a freshly built error; the leader's context chain is not carried over.
    if (shared->code) return pnl::unexpected(failure(*shared->code, shared->message));
    return fail(shared->message);
}

std::string status_text(std::optional<std::uint32_t> exit_code) {
    // Formats the exit status as an optional: 3 gives "Some(3)" and none gives "None".
    return exit_code ? "Some(" + std::to_string(*exit_code) + ")" : std::string("None");
}

std::vector<std::string> payload_paths(const sandbox::PathList& paths) { return {paths.begin(), paths.end()}; }

sandbox::UserProfile non_empty(sandbox::UserProfile profile) {
    // An empty profile path counts as no profile, so the payload carries nullopt instead of an
    // empty string.
    if (profile && profile->empty()) return std::nullopt;
    return profile;
}

}  // namespace

sandbox::SetupRuntime current_setup_runtime() {
    // Decided by the process's own request, whereas the repair path asks its service client.
    return registered_core_requested() ? sandbox::SetupRuntime::registered : sandbox::SetupRuntime::legacy;
}

// The process token, not the thread's: an impersonating thread must not
// change whose setup this is. The SID is named through the account lookup,
// which also knows accounts (Microsoft Entra ones) that a bare user name
// cannot be looked up by.
Result<std::string> current_setup_user() {
    TRY_ASSIGN_CONTEXT(const os::Token token, os::open_current_process_token_for_query(),
                       "query requesting setup identity");
    TRY_ASSIGN_CONTEXT(const os::SidBytes sid, sandbox::get_user_sid_bytes(token), "query requesting setup identity");
    TRY_ASSIGN_CONTEXT(const os::AccountName account, os::lookup_account_name(sid), "resolve requesting setup identity");
    // An account with an empty domain, such as a local one, gives the bare name; otherwise the
    // result is domain\name.
    if (account.domain.empty()) return account.name;
    return account.domain + "\\" + account.name;
}

// ---- The payload ------------------------------------------------------------

protocol::ElevationPayload refresh_payload(const SetupRequestContext& context, const SetupRootOverrides& overrides,
                                           const OfflineProxySettings& proxy, DenyReadRules deny_read,
                                           const RefreshFacts& facts) {
    // The profile is normalized once, so the root builder and the payload see the same value.
    const sandbox::UserProfile profile = non_empty(facts.user_profile);
    const sandbox::RootRequest request{context.permissions, std::string(context.cwd),      context.env,
                                       std::string(context.quarn_home), profile, sandbox::HelperBinDir::create};
    sandbox::SetupRootOverrides roots;
    roots.read_roots = overrides.read_roots;
    roots.write_roots = overrides.write_roots;
    roots.deny_read_paths = overrides.deny_read_paths;
    roots.deny_write_paths = overrides.deny_write_paths;
    roots.read_roots_include_platform_defaults = overrides.read_roots_include_platform_defaults;
    // The runtime kind goes to the root builder as well as into the payload.
    const sandbox::PayloadRoots built = sandbox::build_payload_roots(request, roots, facts.runtime);

    protocol::ElevationPayload payload;
    payload.version = kSetupFormatVersion;
    payload.offline_username = std::string(kOfflineUsername);
    payload.online_username = std::string(kOnlineUsername);
    payload.quarn_home = std::string(context.quarn_home);
    payload.command_cwd = std::string(context.cwd);
    payload.read_roots = payload_paths(built.read_roots);
    payload.write_roots = payload_paths(built.write_roots);
    // Deny-read paths come from the overrides alone, while deny-write paths are also built from
    // the request.
    payload.deny_read_paths = payload_paths(sandbox::build_payload_deny_read_paths(roots.deny_read_paths));
    payload.deny_write_paths = payload_paths(sandbox::build_payload_deny_write_paths(request, roots.deny_write_paths));
    payload.proxy_ports = proxy.proxy_ports;
    payload.allow_local_binding = proxy.allow_local_binding;
    payload.real_user = facts.real_user;
    payload.user_profile = profile;
    payload.mode = protocol::SetupMode::full;
    payload.runtime = facts.runtime == sandbox::SetupRuntime::registered ? protocol::PayloadRuntime::registered
                                                                          : protocol::PayloadRuntime::legacy;
    // refresh_only is always set here, and the deny-read flag is true only for
    // DenyReadRules::preserve_existing.
    payload.refresh_only = true;
    payload.preserve_existing_deny_read = deny_read == DenyReadRules::preserve_existing;
    return payload;
}

protocol::ElevationPayload elevated_provisioning_payload(const SetupRequestContext& context,
                                                         const OfflineProxySettings& proxy, std::string real_user) {
    protocol::ElevationPayload payload;
    payload.version = kSetupFormatVersion;
    payload.offline_username = std::string(kOfflineUsername);
    payload.online_username = std::string(kOnlineUsername);
    payload.quarn_home = std::string(context.quarn_home);
    // The working directory is the home folder rather than the caller's cwd, and the roots and
    // deny lists stay at their defaults.
    payload.command_cwd = std::string(context.quarn_home);
    payload.proxy_ports = proxy.proxy_ports;
    payload.allow_local_binding = proxy.allow_local_binding;
    payload.real_user = std::move(real_user);
    payload.mode = protocol::SetupMode::interactive_provision;
    // Always legacy: run_elevated_setup_inner refuses registered runtimes before this payload is
    // built.
    payload.runtime = protocol::PayloadRuntime::legacy;
    payload.refresh_only = false;
    payload.preserve_existing_deny_read = false;
    return payload;
}

Result<std::string> encode_setup_payload(const protocol::ElevationPayload& payload) {
    auto encoded = protocol::encode_elevation_payload(payload);
    if (!encoded) {
        // A serialization failure is reported under its own code, with the underlying chain folded
        // into the message.
        return pnl::unexpected(failure(SetupErrorCode::OrchestratorPayloadSerializeFailed,
                                       "failed to serialize elevation payload: " + encoded.error().display_chain()));
    }
    return encoded;
}

// ---- Running it -----------------------------------------------------------------

std::optional<std::string> find_setup_exe_for_current_exe(const Result<std::string>& current_exe) {
    // When the current executable's path cannot be read, the result is no setup program rather
    // than an error.
    if (!current_exe) return std::nullopt;
    return bundled_executable_path_for_exe(*current_exe, kSetupProgramFileName);
}

std::optional<std::string> find_setup_exe() { return find_setup_exe_for_current_exe(os::current_exe_path()); }

// Concurrent calls with the same key run `work` once. The first caller becomes the leader and runs
// it, and later callers block until it publishes the shared result. For example, two threads
// refreshing with the same encoded payload launch the helper once, and both get its outcome.
Result<void> run_setup_singleflight(const std::string& key, const std::function<Result<void>()>& work) {
    SetupFlights& flights = setup_flights();
    std::shared_ptr<SetupFlight> flight;
    bool leader = false;
    {
        std::lock_guard table(flights.mutex);
        // operator[] inserts an empty slot for a new key, and finding it empty is what makes this
        // caller the leader.
        auto& slot = flights.by_payload[key];
        if (!slot) {
            slot = std::make_shared<SetupFlight>();
            leader = true;
        }
        // The shared_ptr keeps the flight alive for waiters after the leader erases the key.
        flight = slot;
    }

    if (!leader) {
        std::unique_lock wait(flight->mutex);
        // The predicate form covers spurious wakeups and a result published before this wait
        // began.
        flight->done.wait(wait, [&] { return flight->result.has_value(); });
        return unshare(*flight->result);
    }

    // However the work ends, a result or an exception passing through here,
    // the waiters get an answer and the key is let go: a key left behind
    // would make every later caller with the same payload wait for ever.
    const auto finish = [&](std::optional<SharedSetupError> outcome) {
        {
            std::lock_guard fill(flight->mutex);
            // The result is set under the flight's mutex before notify_all, so no waiter can miss
            // it.
            flight->result = std::move(outcome);
        }
        flight->done.notify_all();
        std::lock_guard table(flights.mutex);
        const auto it = flights.by_payload.find(key);
        // The key is erased only if its slot still holds this flight, so a different flight under
        // the same key is left alone.
        if (it != flights.by_payload.end() && it->second == flight) flights.by_payload.erase(it);
    };
    std::optional<Result<void>> result;
    try {
        result.emplace(work());
    } catch (const std::exception& e) {
        finish(SharedSetupError{std::string("setup run failed: ") + e.what(), std::nullopt});
        // Waiters receive a generic failure, while the leader's own exception propagates
        // unchanged.
        throw;
    } catch (...) {
        finish(SharedSetupError{"setup run failed", std::nullopt});
        throw;
    }
    // The leader returns its original error with full context; only the waiters get the shared
    // copy.
    finish(*result ? std::optional<SharedSetupError>() : std::optional(share(result->error())));
    return std::move(*result);
}

Error report_helper_failure(std::string_view quarn_home, bool cleared_before_launch,
                            std::optional<std::uint32_t> exit_code) {
    const std::string base = "setup helper exited with status " + status_text(exit_code);
    // A report that could not be deleted before the run may be an old one.
    if (!cleared_before_launch) return failure(SetupErrorCode::OrchestratorHelperExitNonzero, base);
    // With no report the plain exit message is used; a report supplies the helper's own code and
    // message.
    auto report = read_setup_error_report(quarn_home);
    if (!report) {
        return failure(SetupErrorCode::OrchestratorHelperReportReadFailed,
                       base + "; failed to read setup_error.json: " + report.error().display_chain());
    }
    if (!*report) return failure(SetupErrorCode::OrchestratorHelperExitNonzero, base);
    return failure(SetupFailure::from_report(**report));
}

Result<void> run_setup_refresh_payload(std::string_view encoded, std::string_view quarn_home,
                                       const SetupExeLocator& locate) {
    // A supplied locator overrides the default search beside the current executable.
    const std::optional<std::string> found = locate ? locate() : find_setup_exe();
    const std::string log_dir = sandbox_dir(quarn_home);
    const std::string log_file = sandbox::current_log_file_path(log_dir);
    const auto note = [&](std::string_view text) { sandbox::log_note(std::string(kRefreshNote) + std::string(text), log_dir); };
    if (!found) {
        const std::string message = "setup refresh failed to launch helper: " + std::string(kSetupProgramMissing);
        note(message);
        return pnl::unexpected(failure(SetupErrorCode::OrchestratorHelperLaunchFailed, message));
    }
    const std::string& program = *found;

    // Records whether an earlier report was removed, so report_helper_failure knows whether a
    // report it reads can belong to this run.
    bool cleared = true;
    if (auto cleared_report = clear_setup_error_report(quarn_home); !cleared_report) {
        note("failed to clear setup_error.json before launch: " + cleared_report.error().display_chain());
        cleared = false;
    }

    auto current = os::current_directory();
    // The directory only appears in log messages; when it cannot be read, the home folder is shown
    // instead.
    const std::string cwd = current ? *current : std::string(quarn_home);
    const auto launch_failed = [&](const Error& error) {
        const std::string message = "setup refresh failed to launch helper: helper=" + program + ", cwd=" + cwd +
                                    ", log=" + log_file + ", error=" + error.display_chain();
        note(message);
        return pnl::unexpected(failure(SetupErrorCode::OrchestratorHelperLaunchFailed, message));
    };

    // Only a payload the environment cannot carry fails here; the program
    // is then not started at all.
    auto command = setup_program_command(program, encoded);
    if (!command) return launch_failed(command.error());

    note("spawning " + program + " (cwd=" + cwd + ", payload_len=" + std::to_string(encoded.size()) + ")");
    // Runs and waits without elevation, so a refresh never prompts.
    auto exit_code = os::run_command(*command);
    if (!exit_code) return launch_failed(exit_code.error());
    if (*exit_code == 0) {
        // Clearing the report after success is best effort; a failure here is only logged.
        if (auto cleared_after = clear_setup_error_report(quarn_home); !cleared_after) {
            note("failed to clear setup_error.json after success: " + cleared_after.error().display_chain());
        }
        return {};
    }
    note("exited with status " + std::to_string(*exit_code));
    return pnl::unexpected(report_helper_failure(quarn_home, cleared, *exit_code));
}

Result<void> run_setup_refresh_inner_policy(const SetupRequestContext& context, const SetupRootOverrides& overrides,
                                            const std::optional<OfflineProxySettings>& proxy,
                                            sandbox::SetupRuntime runtime, DenyReadRules deny_read,
                                            const SetupExeLocator& locate) {
    // The filesystem policy is checked before anything is built or launched.
    TRY(context.permissions.validate_elevated_filesystem_policy(context.cwd));
    // Missing proxy settings are filled in from the request.
    const OfflineProxySettings settled = offline_proxy_settings_for_request(context, proxy);
    RefreshFacts facts;
    facts.runtime = runtime;
    TRY_ASSIGN(facts.real_user, current_setup_user());
    facts.user_profile = sandbox::launcher_user_profile();
    const protocol::ElevationPayload payload = refresh_payload(context, overrides, settled, deny_read, facts);
    TRY_ASSIGN(const std::string encoded, encode_setup_payload(payload));
    const std::string quarn_home(context.quarn_home);
    // The encoded payload is the single-flight key, so only refreshes identical in every field
    // share one run.
    return run_setup_singleflight(encoded, [&] { return run_setup_refresh_payload(encoded, quarn_home, locate); });
}

Result<void> run_setup_refresh_preserving_existing_denies(const SetupRequestContext& context,
                                                          const SetupRootOverrides& overrides,
                                                          const std::optional<OfflineProxySettings>& proxy,
                                                          const SetupExeLocator& locate) {
    return run_setup_refresh_inner_policy(context, overrides, proxy, current_setup_runtime(),
                                          DenyReadRules::preserve_existing, locate);
}

Result<void> run_setup_refresh_with_overrides_and_proxy_settings(const SetupRequestContext& context,
                                                                 const SetupRootOverrides& overrides,
                                                                 const std::optional<OfflineProxySettings>& proxy,
                                                                 const SetupExeLocator& locate) {
    return run_setup_refresh_inner_policy(context, overrides, proxy, current_setup_runtime(), DenyReadRules::replace,
                                          locate);
}

// ---- The elevated setup ---------------------------------------------------------

std::string quote_arg(std::string_view text) { return os::quote_windows_arg(text); }

Result<bool> is_elevated() { return os::is_elevated(); }

Result<os::Process> spawn_with_retained_handles(const os::Command& command, RetainedHandles handles) {
    return os::spawn_with_retained_handles(command, handles);
}

Result<void> verify_setup_completed(std::string_view quarn_home, sandbox::SetupRuntime runtime,
                                    const std::function<Result<bool>()>* registered_setup_ready) {
    // A registered runtime whose readiness nobody can tell is not ready.
    const std::function<Result<bool>()> unknown = [] { return Result<bool>(false); };
    const std::function<Result<bool>()>* ready = nullptr;
    if (runtime == sandbox::SetupRuntime::registered) {
        ready = registered_setup_ready != nullptr ? registered_setup_ready : &unknown;
    }
    // A zero exit alone is not success: the on-disk state must also show that setup is complete.
    if (!sandbox_setup_is_complete(quarn_home, ready)) {
        return pnl::unexpected(failure(SetupErrorCode::OrchestratorHelperIncomplete,
                                       "setup helper exited successfully before setup completed"));
    }
    return {};
}

Result<void> run_setup_exe_payload(std::string_view encoded, bool needs_elevation, std::string_view quarn_home,
                                   RetainedHandles handles, sandbox::SetupRuntime runtime,
                                   const SetupExeLocator& locate) {
    const std::optional<std::string> found = locate ? locate() : find_setup_exe();
    if (!found) {
        return pnl::unexpected(failure(SetupErrorCode::OrchestratorHelperLaunchFailed,
                                       "failed to launch setup helper: " + std::string(kSetupProgramMissing)));
    }
    const std::string& program = *found;
    const std::string log_dir = sandbox_dir(quarn_home);
    const auto note = [&](std::string_view text) {
        sandbox::log_note(std::string(kOrchestratorNote) + std::string(text), log_dir);
    };
    bool cleared = true;
    if (auto cleared_report = clear_setup_error_report(quarn_home); !cleared_report) {
        note("failed to clear setup_error.json before launch: " + cleared_report.error().display_chain());
        cleared = false;
    }

    // Starts nonzero, so no path reaches the success check without a real exit code.
    std::uint32_t exit_code = 1;
    if (needs_elevation) {
        auto ran = os::run_elevated_and_wait(program, quote_arg(encoded));
        if (!ran) {
            // An error without an OS code reports 0. A cancelled elevation prompt gets its own
            // code, which separates the user's refusal from a launch failure.
            const std::uint32_t code = ran.error().first_os_code().value_or(0);
            return pnl::unexpected(failure(code == os::kErrorCancelled ? SetupErrorCode::OrchestratorHelperLaunchCanceled
                                                                       : SetupErrorCode::OrchestratorHelperLaunchFailed,
                                           "ShellExecuteExW failed to launch setup helper: " + std::to_string(code)));
        }
        exit_code = *ran;
    } else {
        const auto launch_failed = [](const Error& error) {
            return pnl::unexpected(failure(SetupErrorCode::OrchestratorHelperLaunchFailed,
                                           "failed to launch setup helper (non-elevated): " + error.display_chain()));
        };
        auto command = setup_program_command(program, encoded);
        if (!command) return launch_failed(command.error());
        // Without handles to pass on, a plain run-and-wait is enough. Otherwise the process is
        // spawned with the handles and waited on in one-hour steps.
        if (handles.empty()) {
            auto ran = os::run_command(*command);
            if (!ran) return launch_failed(ran.error());
            exit_code = *ran;
        } else {
            auto started = setup::spawn_with_retained_handles(*command, handles);
            if (!started) return launch_failed(started.error());
            for (;;) {
                auto waited = started->wait_for(kWaitStep);
                if (!waited) return launch_failed(waited.error());
                // A step that times out yields an empty optional and the loop waits again, so
                // there is no overall time limit.
                if (*waited) {
                    exit_code = **waited;
                    break;
                }
            }
        }
    }

    if (exit_code != 0) return pnl::unexpected(report_helper_failure(quarn_home, cleared, exit_code));
    // A registered runtime's readiness is checked against the home folder and the system account
    // directory, and only when verify_setup_completed calls this.
    const std::function<Result<bool>()> registered_ready = [&] {
        return registered_setup_is_ready(quarn_home, system_account_directory());
    };
    TRY(verify_setup_completed(quarn_home, runtime, &registered_ready));
    if (auto cleared_after = clear_setup_error_report(quarn_home); !cleared_after) {
        note("failed to clear setup_error.json after success: " + cleared_after.error().display_chain());
    }
    return {};
}

Result<void> run_setup_exe(const protocol::ElevationPayload& payload, bool needs_elevation,
                           std::string_view quarn_home, RetainedHandles handles, sandbox::SetupRuntime runtime,
                           const SetupExeLocator& locate) {
    TRY_ASSIGN(const std::string encoded, encode_setup_payload(payload));
    const std::string home(quarn_home);
    // Handles belong to this one caller: such a run is never shared.
    if (!handles.empty()) return run_setup_exe_payload(encoded, needs_elevation, home, handles, runtime, locate);
    return run_setup_singleflight(
        encoded, [&] { return run_setup_exe_payload(encoded, needs_elevation, home, {}, runtime, locate); });
}

Result<void> run_elevated_setup_inner(const SetupRequestContext& context, const OfflineProxySettings& proxy,
                                      sandbox::SetupRuntime runtime, const SetupExeLocator& locate) {
    // A registered runtime is never set up by the setup program; it needs the service.
    if (runtime == sandbox::SetupRuntime::registered) return fail(std::string(kRegisteredNeedsServiceMessage));
    TRY(context.permissions.validate_elevated_filesystem_policy(context.cwd));
    const std::string dir = sandbox_dir(context.quarn_home);
    // The sandbox directory must exist beforehand, because the setup log is written there.
    if (auto made = os::create_directories(dir); !made) {
        return pnl::unexpected(failure(SetupErrorCode::OrchestratorSandboxDirCreateFailed,
                                       "failed to create sandbox dir " + dir + ": " + made.error().display_chain()));
    }
    TRY_ASSIGN(std::string real_user, current_setup_user());
    const protocol::ElevationPayload payload = elevated_provisioning_payload(context, proxy, std::move(real_user));
    auto elevated = is_elevated();
    if (!elevated) {
        return pnl::unexpected(failure(SetupErrorCode::OrchestratorElevationCheckFailed,
                                       "failed to determine elevation state: " + elevated.error().message()));
    }
    // The program prompts only when the process is not already elevated; an elevated caller runs
    // it directly.
    return run_setup_exe(payload, !*elevated, context.quarn_home, {}, runtime, locate);
}

Result<void> run_elevated_setup_with_proxy_settings(const SetupRequestContext& context,
                                                    const OfflineProxySettings& proxy, sandbox::SetupRuntime runtime,
                                                    const ServiceProvisioning& provision_via_service,
                                                    const SetupExeLocator& locate) {
    if (runtime == sandbox::SetupRuntime::registered) {
        // The policy is checked here too, because the registered branch never reaches
        // run_elevated_setup_inner.
        TRY(context.permissions.validate_elevated_filesystem_policy(context.cwd));
        // Without the provisioning client nothing can provision: refused.
        if (!provision_via_service) return fail(std::string(kRegisteredReconciliationMessage));
        TRY_ASSIGN(const bool provisioned, provision_via_service(context, proxy));
        // A service that answers but does not provision is refused the same way as a missing
        // client.
        if (!provisioned) return fail(std::string(kRegisteredReconciliationMessage));
        return {};
    }
    return run_elevated_setup_inner(context, proxy, runtime, locate);
}

SetupOrchestration setup_orchestration_with(SetupExeLocator locate) {
    SetupOrchestration steps;
    steps.refresh = [locate](const SetupRequestContext& context, SetupRootOverrides overrides,
                             const OfflineProxySettings& desired, DenyReadRules deny_read) -> Result<void> {
        // Both refresh variants use the process's runtime kind, not one a repair client might
        // request.
        if (deny_read == DenyReadRules::preserve_existing) {
            return run_setup_refresh_preserving_existing_denies(context, overrides, desired, locate);
        }
        return run_setup_refresh_with_overrides_and_proxy_settings(context, overrides, desired, locate);
    };
    // repair_setup_orchestration overrides this step for callers that may repair.
    steps.automatic_setup = [](const SetupRequestContext&, const OfflineProxySettings&) -> Result<void> {
        return fail("automatic sandbox setup is not available: this launcher never repairs the sandbox setup");
    };
    return steps;
}

// The default locator searches beside the running executable.
SetupOrchestration launch_setup_orchestration() { return setup_orchestration_with(&find_setup_exe); }

}  // namespace pnl::setup
