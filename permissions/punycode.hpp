// Punycode (RFC 3492), for the non-ASCII labels of a URL's domain.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pnl::permissions::url {

// Punycode (RFC 3492) of a label given as code points; encoding fails on
// overflow, decoding on malformed input or overflow.
[[nodiscard]] std::optional<std::string> punycode_encode(const std::u32string& label);
[[nodiscard]] std::optional<std::u32string> punycode_decode(std::string_view encoded);

}  // namespace pnl::permissions::url
