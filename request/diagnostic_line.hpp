// The diagnostic line that a failed launch leaves on standard error, without
// its line feed: "<stage>", "<stage> <detail>" or "<stage> <detail> win32=<n>",
// ASCII. The launcher writes it (launcher/diagnostics.hpp); the inspector
// shows it for a request the launcher would refuse.
//
// The stage is found only among the `Code` marks of the chain
// (common/error.hpp), never in the text of a message, because messages quote
// outside input (a path, a JSON key, a line of the request) that could
// otherwise choose the stage.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace pnl::request {

[[nodiscard]] std::string_view code(const Error& error);
// The diagnostic line without its line feed.
[[nodiscard]] std::string report(const Error& error);

}  // namespace pnl::request
