// The repair path: what a setup that may repair does when the sandbox
// accounts are missing, disabled or out of date. The provisioning service
// is asked first, since it needs no elevation prompt; when it is not there
// (absent, stopped, busy, silent), the setup program runs elevated, unless
// the runtime is an installed package's registered one, which only the
// service may set up. The launcher never takes this path: its account
// policy allows no repair.
#pragma once

#include "common/error.hpp"
#include "protocol/provisioning_protocol.hpp"
#include "setup/identity.hpp"
#include "setup/provisioning_client.hpp"
#include "setup/setup.hpp"

namespace pnl::setup {

// The offline account's firewall exceptions as the service takes them.
[[nodiscard]] protocol::WindowsSandboxProvisioningSettings provisioning_settings(const OfflineProxySettings& desired);
// The loopback proxies named by the child's environment, kept to the ports
// that the firewall exceptions allow.
[[nodiscard]] protocol::WindowsSandboxProxyListeners provisioning_listeners(const SetupRequestContext& context,
                                                                            const OfflineProxySettings& desired);

// The service, else the elevated setup program.
[[nodiscard]] Result<void> run_automatic_setup(const SetupRequestContext& context, const OfflineProxySettings& desired,
                                               const ServiceClient& client, const SetupExeLocator& locate);

// The setup steps of a repairing caller: the refresh that replaces the
// deny-read rules, and the automatic setup above.
[[nodiscard]] SetupOrchestration repair_setup_orchestration(SetupExeLocator locate, ServiceClient client);

}  // namespace pnl::setup
