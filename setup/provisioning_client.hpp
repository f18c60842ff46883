// The client of the sandbox provisioning service: the Windows service that
// performs the machine-wide sandbox setup for a client without an elevation
// prompt. Only the repair path asks it; a launch (which takes the existing
// setup only) never does.
//
// One request per connection: find the service by name, wait while it
// starts, open its pipe, prove that the pipe is served by the service's own
// process, send one request and read the one response, all within one
// deadline (protocol/provisioning_protocol.hpp has the messages).
//
// What goes wrong is sorted into two kinds. A service that is absent,
// stopped, slow to start or busy, a pipe that cannot be found, a service that
// closes the pipe or stays silent until the deadline, and an answer in
// another protocol version mean "unavailable": the caller may fall back to
// the setup program (for a registered runtime that fallback is refused, and
// unavailability is an error). Everything else, a pipe served by a process
// other than the service's above all, is an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "os/pipes.hpp"
#include "os/services.hpp"
#include "protocol/provisioning_protocol.hpp"

namespace pnl::setup {

using ProvisioningClock = std::chrono::steady_clock;
using ProvisioningDeadline = ProvisioningClock::time_point;

enum class WindowsSandboxProvisioningOutcome {
    provisioned,          // the service did the setup
    service_unavailable,  // the caller may run the setup program instead
};

// ---- Limits ------------------------------------------------------------------

// The whole exchange, from the first look at the service to the response.
inline constexpr std::chrono::seconds kProvisioningExchangeTimeout{120};
// How long one connect waits for a service that is starting.
inline constexpr std::chrono::seconds kServiceStartPendingWait{5};
// Polls of a starting or restarting service, and retries after a group change.
inline constexpr std::chrono::milliseconds kServicePollInterval{25};
// Restarts of the service followed during one refresh-only request.
inline constexpr int kRefreshRestartsTolerated = 2;

struct ProvisioningLimits {
    ProvisioningClock::duration exchange = kProvisioningExchangeTimeout;
    ProvisioningClock::duration start_pending_wait = kServiceStartPendingWait;
    ProvisioningClock::duration poll_interval = kServicePollInterval;
    int refresh_restarts = kRefreshRestartsTolerated;
};

// ---- Names ---------------------------------------------------------------------

inline constexpr std::string_view kServiceFamilyVariable = "QUARN_WINDOWS_SANDBOX_PACKAGE_FAMILY";
inline constexpr std::string_view kSandboxServiceName = "TolvaBSandboxService";
inline constexpr std::string_view kSandboxServicePipeName = R"(\\.\pipe\Kestrine.TolvaBSandbox)";

// A workload that runs under a federated identity (a CI job holding a
// workload-identity token, say) must not have the machine changed by a
// service on its behalf: with either variable set the service is not asked.
// These are the names the Azure workload-identity tooling sets for the token
// file, and ours for the rule that federates the identity.
inline constexpr std::string_view kFederatedTokenFileVariable = "AZURE_FEDERATED_TOKEN_FILE";
inline constexpr std::string_view kFederationRuleVariable = "QUARN_FEDERATION_RULE_ID";

// The service's answer when the client must connect again and repeat the request.
inline constexpr std::string_view kSandboxGroupChangedMessage = "sandbox group changed before authentication";
inline constexpr std::string_view kRegisteredRuntimeRefusal =
    "app runtime provisioning service is unavailable; refusing helper fallback";

// A package family hint: up to 50 of [A-Za-z0-9.-], "_", then 13 of [A-Za-z0-9].
[[nodiscard]] Result<void> validate_service_family_hint(std::string_view family);

struct ServiceIdentity {
    std::string service_name;
    std::string pipe_name;
    friend bool operator==(const ServiceIdentity&, const ServiceIdentity&) = default;
};

// "TolvaBSandboxService", or with a family "TolvaBSandboxService.<the family
// before its last '_'>" (a family without '_': "invalid package family").
[[nodiscard]] Result<std::string> windows_sandbox_service_name(const std::optional<std::string>& family);
[[nodiscard]] std::string windows_sandbox_service_pipe_name(const std::optional<std::string>& family);
[[nodiscard]] Result<ServiceIdentity> service_identity(const std::optional<std::string>& family);

// The package family of this process, if it runs with package identity.
using PackageFamilySource = std::function<Result<std::optional<std::string>>()>;
// A variable of the process environment.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view)>;

// A process without package identity.
[[nodiscard]] Result<std::optional<std::string>> no_process_package_family();
// This process's package family, from the system's application model.
[[nodiscard]] Result<std::optional<std::string>> own_package_family();

// The process's own package family when it has one (an error finding it is
// returned), else the hint in QUARN_WINDOWS_SANDBOX_PACKAGE_FAMILY when set,
// which must be UTF-8 and pass validate_service_family_hint, else none.
[[nodiscard]] Result<std::optional<std::string>> service_package_family(const PackageFamilySource& process_family,
                                                                        const EnvironmentLookup& env);

// ---- What the client takes from the machine -------------------------------------

// Every system call the client makes. system_service_platform() is the real
// one; tests put fakes in its place for what a system cannot be made to show
// on demand (a busy pipe), and the Windows test build reads the status of
// the test's own service from its records (no service can be registered there).
struct ServicePlatform {
    // The status of the named service: manager, service, query, each under
    // its own context ("open service control manager", "open sandbox
    // provisioning service", "query sandbox provisioning service").
    std::function<Result<os::ServiceStatus>(std::string_view service_name)> query_service_status;
    // Read and write, the server allowed to identify the client only.
    std::function<Result<os::Pipe>(std::string_view pipe_name)> open_pipe;
    std::function<Result<void>(std::string_view pipe_name, std::uint32_t timeout_ms)> wait_pipe;
    std::function<Result<std::uint32_t>(const os::Pipe&)> pipe_server_process_id;
};

[[nodiscard]] ServicePlatform system_service_platform();

// The facts of this process that the client decides by, and its limits. The
// defaults are the real ones.
struct ServiceClient {
    ServicePlatform platform = system_service_platform();
    PackageFamilySource process_package_family = own_package_family;
    EnvironmentLookup env = default_environment();
    // Whether this process asks for the registered runtime.
    std::function<bool()> registered_runtime_requested = default_registered_runtime();
    ProvisioningLimits limits;

    [[nodiscard]] static EnvironmentLookup default_environment();
    [[nodiscard]] static std::function<bool()> default_registered_runtime();
};

// Whether `client` asks for the registered runtime. A client without an
// answer of its own gets the process's (the default), never an empty call.
[[nodiscard]] bool registered_runtime_requested(const ServiceClient& client);


// ---- Provisioning ---------------------------------------------------------------

// The repair path's entry: the service is not asked for a federated workload;
// otherwise provision(..., refresh_only false).
[[nodiscard]] Result<WindowsSandboxProvisioningOutcome> provision_windows_sandbox_via_service(
    const ServiceClient& client, std::string_view quarn_home,
    const protocol::WindowsSandboxProvisioningSettings& settings,
    const protocol::WindowsSandboxProxyListeners& listeners);
[[nodiscard]] Result<WindowsSandboxProvisioningOutcome> provision_windows_sandbox_via_service(
    std::string_view quarn_home, const protocol::WindowsSandboxProvisioningSettings& settings,
    const protocol::WindowsSandboxProxyListeners& listeners);

[[nodiscard]] Result<WindowsSandboxProvisioningOutcome> provision(
    const ServiceClient& client, std::string_view quarn_home,
    const protocol::WindowsSandboxProvisioningSettings& settings,
    const protocol::WindowsSandboxProxyListeners& listeners, bool refresh_only);

// ServiceUnavailable, or for a registered runtime the refusal of the fallback.
[[nodiscard]] Result<WindowsSandboxProvisioningOutcome> service_unavailable(const ServiceClient& client);

// ---- The exchange ---------------------------------------------------------------

// One request and its response within `timeout`; an unavailable service is
// the response "unavailable".
[[nodiscard]] Result<protocol::SandboxProvisioningResponse> send_service_request(
    const ServiceClient& client, const protocol::FramedProvisioningMessage& message,
    ProvisioningClock::duration timeout);

// The service's pipe, opened, or nullopt when the service is unavailable.
[[nodiscard]] Result<std::optional<os::Pipe>> connect(const ServiceClient& client, ProvisioningDeadline deadline);

[[nodiscard]] Result<protocol::SandboxProvisioningResponse> exchange_request(
    const ServiceClient& client, os::Pipe& pipe, const protocol::FramedProvisioningMessage& message,
    ProvisioningDeadline deadline);

[[nodiscard]] Result<protocol::SandboxProvisioningResponse> read_response(os::Pipe& pipe,
                                                                         ProvisioningDeadline deadline);

// The pipe's server process id, accepted only when it is the process of the
// running service.
[[nodiscard]] Result<std::uint32_t> verify_server(const ServiceClient& client, const os::Pipe& pipe);

// The status of the service this process would ask.
[[nodiscard]] Result<os::ServiceStatus> query_service_status(const ServiceClient& client);

// The named service, opened on the local manager with `access`.
[[nodiscard]] Result<os::ServiceHandle> open_service(std::string_view service_name, std::uint32_t access);

// Reports a stopped service to the metrics client; this program installs
// none, so there is nothing to report to.
void record_stopped(const os::ServiceStatus& status, const os::ServiceHandle& service);

// Whether an exchange that failed so means the service is unavailable: it
// timed out, or the pipe ended or broke before the response.
[[nodiscard]] bool exchange_failure_means_unavailable(const Error& error);
// Whether a read during a refresh-only request failed as a restarting
// service makes it fail: the pipe broke or ended.
[[nodiscard]] bool read_failure_means_restart(const Error& error);

namespace group_change {

// Connects again and repeats `message` once, within the same deadline.
[[nodiscard]] Result<protocol::SandboxProvisioningResponse> retry(const ServiceClient& client,
                                                                  const protocol::FramedProvisioningMessage& message,
                                                                  ProvisioningDeadline deadline);

}  // namespace group_change

namespace refresh_retry {

// A registered runtime's refresh-only request: the service may restart while
// it handles one, and the request follows it to its new process.
[[nodiscard]] Result<protocol::SandboxProvisioningResponse> send(const ServiceClient& client, os::Pipe pipe,
                                                                 const protocol::FramedProvisioningMessage& message,
                                                                 ProvisioningDeadline deadline);

// A pipe of the service once a process other than `previous_server` serves
// it and the service has finished starting.
[[nodiscard]] Result<os::Pipe> connect_after_restart(const ServiceClient& client, std::uint32_t previous_server,
                                                     ProvisioningDeadline deadline);

}  // namespace refresh_retry

}  // namespace pnl::setup
