// The rules that a decoded request must satisfy before anything is derived
// from it.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/error.hpp"
#include "request/request.hpp"

namespace pnl::request {

// Exactly n bytes, each 0-9 or a-f.
[[nodiscard]] bool hex(std::string_view text, std::size_t n);

// Whether a declared payload path takes part in start-up and so is verified.
[[nodiscard]] bool startup_file(std::string_view path, std::string_view node);

// Validation, first failure wins; the error's message is the failing check's
// code. In order: the format tag and digests ("B_LAUNCH_REQUEST"); the five
// roots as plain local paths (`absolute`), then outside the Windows directory
// ("B_LAUNCH_SYSTEM_ROOT") and apart from each other ("B_LAUNCH_ROOT_OVERLAP");
// 1 to 20,000 payload files ("B_LAUNCH_INVENTORY"); node.exe a relative path
// under runtime/ ("B_LAUNCH_NODE_ROLE"); each payload file's path, digest,
// size and uniqueness in any letter case ("B_LAUNCH_FILE_DECLARATION"); the
// total size and node.exe declared ("B_LAUNCH_NODE_MISSING"); the five native
// runtime files declared ("B_LAUNCH_NATIVE_CLOSURE"); the five entry files
// declared exactly ("B_LAUNCH_ENTRY_MISSING"); nothing else in the native
// folder ("B_LAUNCH_NATIVE_SHADOW"); the provider configuration's bridge
// ("B_LAUNCH_LOCAL_BRIDGE_ONLY"), tool servers ("B_LAUNCH_MCP_CONFIG"),
// plug-ins ("B_LAUNCH_PLUGIN_CONFIG") and everything else equal to the
// first-party template ("B_LAUNCH_FIRST_PARTY_POLICY"). Linear in the
// request's size.
[[nodiscard]] Result<void> validate(const Request& request);

}  // namespace pnl::request
