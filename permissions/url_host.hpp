// The host parser of the WHATWG URL Standard for a special URL: IPv6 in
// brackets, IPv4 in its numeric forms, and domains.
//
// Domain names go through a reduced UTS #46 mapping: ASCII case folding,
// the characters the standard ignores (soft hyphen, zero-width and variation
// selectors, byte-order mark), full-width and mathematical alphanumeric forms,
// the ideographic full stops, full lower-casing for the rest, and Punycode for
// non-ASCII labels. Normalisation form C and the bidi and joiner rules are
// not applied; file URL hosts are server names, where they do not arise.
#pragma once

#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "permissions/file_url.hpp"

namespace pnl::permissions::url {

// The host parser for a special URL, as the host setter and file paths use it.
[[nodiscard]] pnl::expected<std::string, ParseError> parse_host(std::string_view input);

}  // namespace pnl::permissions::url
