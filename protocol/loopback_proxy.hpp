// Proxy settings from environment values such as "http://user@localhost:8080/":
// only a proxy on this machine's loopback address has a port that the sandbox
// firewall may open, and no port is ever assumed from the scheme.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pnl::protocol {

// The port of a proxy URL whose host is "localhost" (any case), "127.0.0.1"
// or "[::1]" and whose port is given and not 0; nullopt for anything else.
[[nodiscard]] std::optional<std::uint16_t> loopback_proxy_port_from_url(std::string_view url);

// A port given in decimal digits only, 1 to 65535; nullopt for anything else.
[[nodiscard]] std::optional<std::uint16_t> nonzero_port(std::string_view text);

// The text without leading and trailing white space (Unicode White_Space).
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

}  // namespace pnl::protocol
