// The check of a request's provider configuration: the local model bridge,
// bounded tool servers and plug-ins, and otherwise exactly the first-party
// template (provider_template.hpp).
#pragma once

#include "common/error.hpp"
#include "common/json.hpp"

namespace pnl::request {

// The provider configuration is walked in its text and never expanded into a
// tree: a valid request may carry megabytes of tool-server settings, and a
// hostile one megabytes of tiny objects anywhere. The error's message is the
// failing check's code ("B_LAUNCH_LOCAL_BRIDGE_ONLY", "B_LAUNCH_MCP_CONFIG",
// "B_LAUNCH_PLUGIN_CONFIG", "B_LAUNCH_FIRST_PARTY_POLICY").
[[nodiscard]] Result<void> check_provider_config(json::View config);

}  // namespace pnl::request
