/*
 * Carries one provisioning request from this process to the Windows sandbox service over a named
 * pipe and turns what happens into an outcome, a response or an error. The request travels from
 * provision to send_service_request, which fixes a single deadline. From there it goes to connect
 * (status polling and pipe open), then exchange_request (server check, write, read), with every
 * later step and retry spending the same deadline. Two retry paths branch off: group_change::retry
 * opens a fresh connection after one specific refusal text, and refresh_retry follows a service
 * restart during a registered runtime's refresh-only request. Each system call, the environment
 * and the limits come from the ServiceClient, so callers can substitute any of them.
 */
#include "setup/provisioning_client.hpp"

#include "setup/app_package.hpp"

#include <algorithm>
#include <limits>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/ascii.hpp"
#include "common/utf.hpp"
#include "os/env.hpp"
#include "os/io_error.hpp"
#include "setup/app_package.hpp"
#include "setup/setup.hpp"

namespace pnl::setup {
namespace {

using protocol::FramedProvisioningMessage;
using protocol::SandboxProvisioningResponse;

// The hint is split at its last '_': the part after it must be exactly this many ASCII letters or
// digits, and the part before it must be 1 to kFamilyNameMaxLength characters.
constexpr std::size_t kFamilyPublisherIdLength = 13;
constexpr std::size_t kFamilyNameMaxLength = 50;

// Both failure classifiers check these raw OS codes after their kind test, so a closed pipe that
// was reported as a bare OS code, with no mapped kind, still counts.
bool os_code_is_closed_pipe(const Error& error) {
    const auto code = error.first_os_code();
    return code == os::kErrorBrokenPipe || code == os::kErrorNoData || code == os::kErrorPipeNotConnected;
}

// The comparison is strict, so at the deadline instant itself no time is left and every loop that
// checks it stops.
bool time_left(ProvisioningDeadline deadline) { return ProvisioningClock::now() < deadline; }

// The smaller of `interval` and the time left to `deadline`, in whole
// milliseconds: Windows sleeps in milliseconds, and a shorter sleep there
// returns at once, which would turn the last fraction into a busy loop.
void sleep_at_most(ProvisioningClock::duration interval, ProvisioningDeadline deadline) {
    const auto left = deadline - ProvisioningClock::now();
    if (left > ProvisioningClock::duration::zero()) {
        // Example: a 25 ms interval with 0.4 ms left sleeps min(25, 0.4) = 0.4 ms, rounded up to 1
        // ms; once nothing is left there is no sleep at all.
        std::this_thread::sleep_for(std::chrono::ceil<std::chrono::milliseconds>(std::min(interval, left)));
    }
}

// WaitNamedPipeW's time: what is left of the deadline in whole milliseconds,
// rounded up so that a last fraction still waits, at least 1.
std::uint32_t wait_milliseconds(ProvisioningDeadline deadline) {
    // Example: 0.3 ms left rounds up to 1, and an already passed deadline (say -5 ms) is also
    // clamped to 1, so connect checks time_left before it calls the wait.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - ProvisioningClock::now()).count();
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(left, 1, std::numeric_limits<std::uint32_t>::max()));
}

// Unavailability is a successful value rather than an error, so it reaches provision as a response
// and service_unavailable makes the decision.
SandboxProvisioningResponse unavailable() { return protocol::ProvisioningUnavailable{}; }

// The refresh_retry paths use this error when the deadline runs out; since it is of kind
// timed_out, an outer classifier would also read it as unavailable.
Error restart_timed_out() {
    return os::io_error(os::IoErrorKind::timed_out, "timed out waiting for restarted sandbox provisioning service");
}

// The stream wraps the caller's pipe only for this write; a failed write carries the "send"
// context so it can be told apart from read failures.
Result<void> write_request(os::Pipe& pipe, const FramedProvisioningMessage& message) {
    protocol::PipeStream stream(pipe);
    TRY_CONTEXT(protocol::write_provisioning_frame(stream, message), "send sandbox provisioning request");
    return {};
}

// Open, query, and the stop report while the service's handle is at hand.
Result<os::ServiceStatus> query_system_service_status(std::string_view service_name) {
    TRY_ASSIGN(const os::ServiceHandle service, open_service(service_name, os::kServiceQueryStatus));
    TRY_ASSIGN_CONTEXT(const os::ServiceStatus status, os::query_service_status(service),
                       "query sandbox provisioning service");
    // The stopped-service report runs while the handle opened above is still live, before it goes
    // out of scope.
    if (status.current_state == os::kServiceStopped) record_stopped(status, service);
    return status;
}

}  // namespace

// ---- Names ---------------------------------------------------------------------

Result<void> validate_service_family_hint(std::string_view family) {
    // Because rfind takes the last '_' and '_' is not allowed in the name part,
    // "a_b_abcdefghijklm" fails. "Pkg.Tool_abcdefghijklm" passes: the name is "Pkg.Tool" and the
    // publisher id has 13 characters.
    const std::size_t split = family.rfind('_');
    if (split == std::string_view::npos) return fail("invalid service package family");
    const std::string_view name = family.substr(0, split);
    const std::string_view publisher_id = family.substr(split + 1);
    const bool name_ok =
        !name.empty() && name.size() <= kFamilyNameMaxLength &&
        std::all_of(name.begin(), name.end(), [](char c) { return ascii_is_alnum(c) || c == '-' || c == '.'; });
    const bool publisher_ok = publisher_id.size() == kFamilyPublisherIdLength &&
                              std::all_of(publisher_id.begin(), publisher_id.end(), ascii_is_alnum);
    if (!name_ok || !publisher_ok) return fail("invalid service package family");
    return {};
}

Result<std::string> windows_sandbox_service_name(const std::optional<std::string>& family) {
    if (!family) return std::string(kSandboxServiceName);
    const std::size_t split = family->rfind('_');
    // This only requires a '_'; a family that comes from the process's own identity never passes
    // through validate_service_family_hint.
    if (split == std::string::npos) return fail("invalid package family");
    // Example: "Pkg.Tool_abcdefghijklm" gives the base service name followed by ".Pkg.Tool", which
    // drops the publisher id.
    return std::string(kSandboxServiceName) + "." + family->substr(0, split);
}

std::string windows_sandbox_service_pipe_name(const std::optional<std::string>& family) {
    if (!family) return std::string(kSandboxServicePipeName);
    // The pipe name, unlike the service name, keeps the whole family including the publisher id,
    // and it cannot fail.
    return std::string(kSandboxServicePipeName) + "." + *family;
}

Result<ServiceIdentity> service_identity(const std::optional<std::string>& family) {
    TRY_ASSIGN(std::string service_name, windows_sandbox_service_name(family));
    // The pipe name is built only after the service name has succeeded, so a family without '_'
    // yields no identity at all.
    return ServiceIdentity{std::move(service_name), windows_sandbox_service_pipe_name(family)};
}

// A PackageFamilySource that always reports no identity, so service_package_family falls through
// to the environment hint.
Result<std::optional<std::string>> no_process_package_family() { return std::optional<std::string>(); }

Result<std::optional<std::string>> own_package_family() { return process_package_family(nullptr); }

Result<std::optional<std::string>> service_package_family(const PackageFamilySource& process_family,
                                                          const EnvironmentLookup& env) {
    TRY_ASSIGN(std::optional<std::string> own, process_family());
    // The process's own family outranks the hint, and an error while finding it is returned
    // instead of falling back to the hint.
    if (own) return own;
    std::optional<std::string> hint = env(kServiceFamilyVariable);
    // An unset variable means no family, which selects the unsuffixed service and pipe names.
    if (!hint) return std::optional<std::string>();
    // The hint is checked as UTF-8 first, then for its shape; both failures are errors, not
    // unavailability.
    if (!utf::valid_utf8(*hint)) return fail("service package family is not UTF-8");
    TRY(validate_service_family_hint(*hint));
    return hint;
}

// ---- The machine ----------------------------------------------------------------

ServicePlatform system_service_platform() {
    ServicePlatform platform;
    // The real status query also reports a stopped service through record_stopped while its handle
    // is open.
    platform.query_service_status = query_system_service_status;
    platform.open_pipe = [](std::string_view name) { return os::open_named_pipe(name, os::PipeAccess::read_write); };
    platform.wait_pipe = [](std::string_view name, std::uint32_t ms) { return os::wait_named_pipe(name, ms); };
    platform.pipe_server_process_id = [](const os::Pipe& pipe) { return os::pipe_server_process_id(pipe); };
    return platform;
}

// Each lookup reads the live process environment when it is called, so a change made after the
// client was built is still seen.
EnvironmentLookup ServiceClient::default_environment() {
    return [](std::string_view name) { return os::env_var(name); };
}

std::function<bool()> ServiceClient::default_registered_runtime() {
    // The runtime is read again on each call rather than captured when the client is built.
    return [] { return current_setup_runtime() == sandbox::SetupRuntime::registered; };
}

Result<os::ServiceHandle> open_service(std::string_view service_name, std::uint32_t access) {
    // The manager handle is a local that goes out of scope on return; only the opened service
    // handle is handed back to the caller.
    TRY_ASSIGN_CONTEXT(const os::ServiceHandle manager, os::open_service_manager(os::kScManagerConnect),
                       "open service control manager");
    TRY_ASSIGN_CONTEXT(os::ServiceHandle service, os::open_service(manager, service_name, access),
                       "open sandbox provisioning service");
    return service;
}

Result<os::ServiceStatus> query_service_status(const ServiceClient& client) {
    // The family is resolved again on every call, so each status poll in connect re-reads the
    // environment hint.
    TRY_ASSIGN(const std::optional<std::string> family,
               service_package_family(client.process_package_family, client.env));
    TRY_ASSIGN(const std::string service_name, windows_sandbox_service_name(family));
    return client.platform.query_service_status(service_name);
}

void record_stopped(const os::ServiceStatus& /*status*/, const os::ServiceHandle& /*service*/) {
    // A stopped service would be counted by the process-wide metrics client
    // (with the reason the service left in its registry key). This program
    // installs no metrics client, so there is nobody to tell and nothing is
    // read.
}

// ---- Provisioning ---------------------------------------------------------------

bool registered_runtime_requested(const ServiceClient& client) {
    // An empty std::function would throw bad_function_call if called, which is why it falls back
    // to the process default.
    if (client.registered_runtime_requested) return client.registered_runtime_requested();
    return ServiceClient::default_registered_runtime()();
}

Result<WindowsSandboxProvisioningOutcome> service_unavailable(const ServiceClient& client) {
    // A registered runtime may not fall back to the setup program, so here unavailability becomes
    // an error carrying the refusal text.
    if (registered_runtime_requested(client)) return fail(std::string(kRegisteredRuntimeRefusal));
    return WindowsSandboxProvisioningOutcome::service_unavailable;
}

Result<WindowsSandboxProvisioningOutcome> provision_windows_sandbox_via_service(
    const ServiceClient& client, std::string_view quarn_home,
    const protocol::WindowsSandboxProvisioningSettings& settings,
    const protocol::WindowsSandboxProxyListeners& listeners) {
    // Presence alone counts: a variable that is set with any value keeps the service from being
    // asked.
    if (client.env(kFederationRuleVariable) || client.env(kFederatedTokenFileVariable)) {
        return service_unavailable(client);
    }
    // With refresh_only false, this entry never takes the refresh_retry path in
    // send_service_request.
    return provision(client, quarn_home, settings, listeners, false);
}

Result<WindowsSandboxProvisioningOutcome> provision_windows_sandbox_via_service(
    std::string_view quarn_home, const protocol::WindowsSandboxProvisioningSettings& settings,
    const protocol::WindowsSandboxProxyListeners& listeners) {
    return provision_windows_sandbox_via_service(ServiceClient{}, quarn_home, settings, listeners);
}

Result<WindowsSandboxProvisioningOutcome> provision(const ServiceClient& client, std::string_view quarn_home,
                                                    const protocol::WindowsSandboxProvisioningSettings& settings,
                                                    const protocol::WindowsSandboxProxyListeners& listeners,
                                                    bool refresh_only) {
    // A home that is not UTF-8 is rejected before any service lookup or connection is made.
    if (!utf::valid_utf8(quarn_home)) return fail("sandbox provisioning home is not valid UTF-8");
    protocol::SandboxProvisioningRequest request;
    request.quarn_home = std::string(quarn_home);
    // registered_core together with refresh_only is what send_service_request checks to choose the
    // restart-following path.
    request.registered_core = registered_runtime_requested(client);
    request.refresh_only = refresh_only;
    request.settings = settings;
    request.listeners = listeners;
    const FramedProvisioningMessage envelope{protocol::kProvisioningProtocolVersion,
                                             protocol::ProvisionSandboxRequest{std::move(request)}};
    // An unavailable service arrives here as a ProvisioningUnavailable value, not as an error.
    TRY_ASSIGN(const SandboxProvisioningResponse response,
               send_service_request(client, envelope, client.limits.exchange));
    if (std::holds_alternative<protocol::ProvisioningOk>(response)) {
        return WindowsSandboxProvisioningOutcome::provisioned;
    }
    if (std::holds_alternative<protocol::ProvisioningUnavailable>(response)) return service_unavailable(client);
    // Any response that is neither Ok nor Unavailable is read as ProvisioningError, and the
    // service's own message becomes the error.
    return fail(std::get<protocol::ProvisioningError>(response).message);
}

// ---- The exchange ---------------------------------------------------------------

bool exchange_failure_means_unavailable(const Error& error) {
    const auto kind = os::io_error_kind(error);
    // timed_out counts as unavailable here but not as a restart, while broken_pipe as a kind
    // counts only as a restart; unexpected_eof counts for both.
    if (kind == os::IoErrorKind::timed_out || kind == os::IoErrorKind::unexpected_eof) return true;
    return os_code_is_closed_pipe(error);
}

bool read_failure_means_restart(const Error& error) {
    const auto kind = os::io_error_kind(error);
    if (kind == os::IoErrorKind::broken_pipe || kind == os::IoErrorKind::unexpected_eof) return true;
    return os_code_is_closed_pipe(error);
}

Result<SandboxProvisioningResponse> send_service_request(const ServiceClient& client,
                                                         const FramedProvisioningMessage& message,
                                                         ProvisioningClock::duration timeout) {
    // This one deadline bounds connecting, server checking, writing, reading and every retry that
    // follows.
    const ProvisioningDeadline deadline = ProvisioningClock::now() + timeout;
    TRY_ASSIGN(std::optional<os::Pipe> pipe, connect(client, deadline));
    if (!pipe) return unavailable();

    const auto* request = std::get_if<protocol::ProvisionSandboxRequest>(&message.message);
    // The refresh path takes ownership of the open pipe, because it may close it and replace it
    // with one to a restarted process.
    if (request != nullptr && request->payload.registered_core && request->payload.refresh_only) {
        return refresh_retry::send(client, std::move(*pipe), message, deadline);
    }

    auto response = exchange_request(client, *pipe, message, deadline);
    if (!response) {
        // Only timeouts and a pipe that ended or broke become unavailable; every other exchange
        // error is returned unchanged.
        if (exchange_failure_means_unavailable(response.error())) return unavailable();
        return response;
    }
    const auto* refused = std::get_if<protocol::ProvisioningError>(&*response);
    // The refusal is recognised only by exact equality with the message text.
    if (refused != nullptr && refused->message == kSandboxGroupChangedMessage) {
        // The service changed the group that admits its clients while this
        // one was connecting; a new connection is judged by the new group.
        pipe->close();
        return group_change::retry(client, message, deadline);
    }
    return response;
}

Result<std::optional<os::Pipe>> connect(const ServiceClient& client, ProvisioningDeadline deadline) {
    // Waiting on a starting service stops at whichever comes first: the overall deadline or now
    // plus start_pending_wait (5 s by default).
    const ProvisioningDeadline start_deadline =
        std::min(deadline, ProvisioningClock::now() + client.limits.start_pending_wait);
    TRY_ASSIGN(const std::optional<std::string> family,
               service_package_family(client.process_package_family, client.env));
    // The pipe name is worked out once, while the service status is queried again on every pass
    // through the loop.
    const std::string pipe_name = windows_sandbox_service_pipe_name(family);
    for (;;) {
        auto status = query_service_status(client);
        if (!status) {
            const auto code = status.error().first_os_code();
            // A service that does not exist or is marked for deletion means unavailable; any other
            // failure of the status query is an error.
            if (code == os::kErrorServiceDoesNotExist || code == os::kErrorServiceMarkedForDelete) {
                return std::optional<os::Pipe>();
            }
            return pnl::unexpected(std::move(status).error());
        }
        if (status->current_state == os::kServiceStartPending) {
            // A service still starting is polled at poll_interval until start_deadline; running
            // out of that time means unavailable, not an error.
            if (!time_left(start_deadline)) return std::optional<os::Pipe>();
            sleep_at_most(client.limits.poll_interval, start_deadline);
            continue;
        }
        // Any state other than running or start pending, stopped for example, means unavailable.
        if (status->current_state != os::kServiceRunning) return std::optional<os::Pipe>();

        auto pipe = client.platform.open_pipe(pipe_name);
        if (pipe) return std::optional<os::Pipe>(std::move(*pipe));
        const auto open_code = pipe.error().first_os_code();
        // A running service whose pipe does not exist yet is treated as unavailable right away.
        if (open_code == os::kErrorFileNotFound) return std::optional<os::Pipe>();
        // Only a busy pipe is waited for; every other open failure is an error.
        if (open_code != os::kErrorPipeBusy) {
            return pnl::unexpected(std::move(pipe).error().context("open sandbox provisioning pipe"));
        }
        if (!time_left(deadline)) return std::optional<os::Pipe>();
        auto waited = client.platform.wait_pipe(pipe_name, wait_milliseconds(deadline));
        // After a successful wait the loop starts over from the status query, so a service that
        // stopped in the meantime still counts as unavailable.
        if (waited) continue;
        const auto wait_code = waited.error().first_os_code();
        // A pipe that vanished during the wait sends the loop back to the status query.
        if (wait_code == os::kErrorFileNotFound) continue;
        // The system's wait timeout means no instance became free within the time left, which is
        // treated as unavailable.
        if (wait_code == os::kErrorSemTimeout) return std::optional<os::Pipe>();
        return pnl::unexpected(std::move(waited).error().context("wait for sandbox provisioning pipe"));
    }
}

Result<std::uint32_t> verify_server(const ServiceClient& client, const os::Pipe& pipe) {
    // The pipe's server id is read first and the service status afterwards; both must describe the
    // same process when the check below compares them.
    TRY_ASSIGN_CONTEXT(const std::uint32_t server, client.platform.pipe_server_process_id(pipe),
                       "identify provisioning pipe server");
    TRY_ASSIGN(const os::ServiceStatus status, query_service_status(client));
    // Anyone may create a pipe of this name before the service does; only
    // the running service's own process is believed.
    if (status.current_state != os::kServiceRunning || status.process_id == 0 || status.process_id != server) {
        return fail("the provisioning pipe server does not match the running service");
    }
    return server;
}

Result<SandboxProvisioningResponse> exchange_request(const ServiceClient& client, os::Pipe& pipe,
                                                     const FramedProvisioningMessage& message,
                                                     ProvisioningDeadline deadline) {
    // The server is checked before anything is written, so a request is never sent to a process
    // other than the service's.
    TRY_CONTEXT(verify_server(client, pipe), "authenticate provisioning pipe server");
    // This check comes after the server check because that check may itself have used up the time
    // that was left.
    if (!time_left(deadline)) {
        return pnl::unexpected(
            os::io_error(os::IoErrorKind::timed_out, "sandbox provisioning deadline expired before sending request"));
    }
    TRY(write_request(pipe, message));
    return read_response(pipe, deadline);
}

Result<SandboxProvisioningResponse> read_response(os::Pipe& pipe, ProvisioningDeadline deadline) {
    // Waiting first means a silent service ends in a deadline error instead of a read that blocks
    // without limit.
    TRY_CONTEXT(protocol::wait_for_complete_frame(pipe, deadline), "wait for sandbox provisioning response");
    // A response larger than the pipe holds ends the wait early; the rest of
    // it is read under the same deadline.
    protocol::DeadlineReader stream(pipe, deadline);
    TRY_ASSIGN_CONTEXT(const std::optional<FramedProvisioningMessage> frame, protocol::read_provisioning_frame(stream),
                       "read sandbox provisioning response");
    // A clean end of stream becomes unexpected_eof, which send_service_request treats as
    // unavailable and refresh_retry treats as a restart.
    if (!frame) {
        return pnl::unexpected(os::io_error(os::IoErrorKind::unexpected_eof,
                                            "sandbox provisioning service closed the pipe without a response")
                                   .context("read sandbox provisioning response"));
    }
    // A service that speaks another version may not mean what this side
    // reads; it is treated as one that cannot help.
    if (frame->version != protocol::kProvisioningProtocolVersion) return unavailable();
    const auto* response = std::get_if<protocol::ProvisionSandboxResponse>(&frame->message);
    // A well-formed frame that holds a different message type is an error, not unavailability.
    if (response == nullptr) return fail("unexpected sandbox provisioning response message");
    return response->payload;
}

namespace group_change {

Result<SandboxProvisioningResponse> retry(const ServiceClient& client, const FramedProvisioningMessage& message,
                                          ProvisioningDeadline deadline) {
    // The loop connects until it gets a pipe or runs out of time, then makes one exchange whose
    // result is returned as it comes, including a second group-change refusal or a timeout error.
    for (;;) {
        TRY_ASSIGN(std::optional<os::Pipe> pipe, connect(client, deadline));
        if (pipe) return exchange_request(client, *pipe, message, deadline);
        if (!time_left(deadline)) return fail("refreshed sandbox service pipe is unavailable");
        std::this_thread::sleep_for(client.limits.poll_interval);
    }
}

}  // namespace group_change

namespace refresh_retry {

Result<SandboxProvisioningResponse> send(const ServiceClient& client, os::Pipe pipe,
                                         const FramedProvisioningMessage& message, ProvisioningDeadline deadline) {
    // With the default budget of 2, the request can be written up to three times: once to the
    // first process and once after each restart.
    int restarts_left = client.limits.refresh_restarts;
    for (;;) {
        if (!time_left(deadline)) return pnl::unexpected(restart_timed_out());
        // The server is checked again after each reconnect, and its id is kept so
        // connect_after_restart can tell when a different process is serving.
        TRY_ASSIGN_CONTEXT(const std::uint32_t server, verify_server(client, pipe),
                           "authenticate provisioning pipe server");
        TRY(write_request(pipe, message));
        auto response = read_response(pipe, deadline);
        // A restart is followed only when all four conditions hold: the read failed, budget is
        // left, time is left, and the failure looks like the pipe breaking or ending.
        if (!response && restarts_left > 0 && time_left(deadline) && read_failure_means_restart(response.error())) {
            --restarts_left;
            pipe.close();
            // The pipe is replaced in place, and the loop then writes the same message again to
            // the new server.
            TRY_ASSIGN(pipe, connect_after_restart(client, server, deadline));
            continue;
        }
        return response;
    }
}

Result<os::Pipe> connect_after_restart(const ServiceClient& client, std::uint32_t previous_server,
                                       ProvisioningDeadline deadline) {
    for (;;) {
        if (!time_left(deadline)) return pnl::unexpected(restart_timed_out());
        TRY_ASSIGN(std::optional<os::Pipe> pipe, connect(client, deadline));
        if (pipe) {
            // A pipe still served by the old process id belongs to the process that is going away,
            // so it is closed and the loop polls again.
            TRY_ASSIGN(const std::uint32_t server, client.platform.pipe_server_process_id(*pipe));
            if (server != previous_server) {
                TRY_ASSIGN(const os::ServiceStatus status, query_service_status(client));
                // A new process whose service is still starting is not used yet; its pipe is
                // closed and the loop polls again after poll_interval.
                if (status.current_state != os::kServiceStartPending) return std::move(*pipe);
            }
            pipe->close();
        }
        sleep_at_most(client.limits.poll_interval, deadline);
    }
}

}  // namespace refresh_retry

}  // namespace pnl::setup
