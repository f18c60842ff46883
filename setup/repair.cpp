/*
 * Builds the setup steps for a caller that may repair the sandbox. Its automatic setup first asks
 * the provisioning service to provision the sandbox, passing the requested firewall ports and the
 * proxy listeners named in the child's environment. Only when the service does not answer
 * `provisioned` does it fall back to the elevated setup path. That fallback receives a callback
 * that asks the service again, and the registered-runtime branch uses it instead of the setup
 * program. The client and the locator are captured in the returned closure, so the steps do not
 * depend on the caller's arguments staying alive.
 */
#include "setup/repair.hpp"

#include <algorithm>

namespace pnl::setup {
namespace {

// The runtime kind comes from what the client reports was requested, not from the process's own
// request.
sandbox::SetupRuntime runtime_of(const ServiceClient& client) {
    return registered_runtime_requested(client) ? sandbox::SetupRuntime::registered
               : sandbox::SetupRuntime::legacy;
}

// Drops every port not found in `allowed` and keeps the order of the rest, so an empty allowed
// list drops them all. For example, ports {8080, 1080, 3128} with allowed {1080} leave {1080}.
void keep_allowed(std::vector<std::uint16_t>& ports, const std::vector<std::uint16_t>& allowed) {
    std::erase_if(ports, [&](std::uint16_t port) { return std::find(allowed.begin(), allowed.end(), port) == allowed.end(); });
}

Result<WindowsSandboxProvisioningOutcome> ask_service(const SetupRequestContext& context,
                                                      const OfflineProxySettings& desired,
                                                      const ServiceClient& client) {
    return provision_windows_sandbox_via_service(client, context.quarn_home, provisioning_settings(desired),
                                                 provisioning_listeners(context, desired));
}

}  // namespace

protocol::WindowsSandboxProvisioningSettings provisioning_settings(const OfflineProxySettings& desired) {
    return {desired.proxy_ports, desired.allow_local_binding};
}

protocol::WindowsSandboxProxyListeners provisioning_listeners(const SetupRequestContext& context,
                                                              const OfflineProxySettings& desired) {
    // Both the HTTP and the SOCKS lists are cut to the firewall-allowed ports, so no listener is
    // passed whose port the exceptions do not cover.
    protocol::WindowsSandboxProxyListeners listeners = protocol::from_proxy_environment(context.env);
    keep_allowed(listeners.http_ports, desired.proxy_ports);
    keep_allowed(listeners.socks_ports, desired.proxy_ports);
    return listeners;
}

Result<void> run_automatic_setup(const SetupRequestContext& context, const OfflineProxySettings& desired,
                                 const ServiceClient& client, const SetupExeLocator& locate) {
    TRY_ASSIGN(const WindowsSandboxProvisioningOutcome outcome, ask_service(context, desired, client));
    // Only `provisioned` ends the setup here; any other outcome falls through to the elevated
    // path.
    if (outcome == WindowsSandboxProvisioningOutcome::provisioned) return {};
    // The elevated path calls this only for a registered runtime, which asks the service a second
    // time there instead of running the setup program.
    const ServiceProvisioning through_service = [&client](const SetupRequestContext& request,
                                                          const OfflineProxySettings& proxy) -> Result<bool> {
        TRY_ASSIGN(const WindowsSandboxProvisioningOutcome again, ask_service(request, proxy, client));
        return again == WindowsSandboxProvisioningOutcome::provisioned;
    };
    return run_elevated_setup_with_proxy_settings(context, desired, runtime_of(client), through_service, locate);
}

SetupOrchestration repair_setup_orchestration(SetupExeLocator locate, ServiceClient client) {
    SetupOrchestration steps = setup_orchestration_with(locate);
    // Only the automatic step is replaced; the refresh step built by setup_orchestration_with is
    // kept.
    steps.automatic_setup = [locate, client = std::move(client)](const SetupRequestContext& context,
                                                                 const OfflineProxySettings& desired) {
        return run_automatic_setup(context, desired, client, locate);
    };
    return steps;
}

}  // namespace pnl::setup
