// `file` URLs after the WHATWG URL Standard: parsing (with an optional base),
// host parsing (domains, IPv4, IPv6), percent-encoding and serialisation.
// Only the `file` scheme is parsed in full; for any other scheme the parser
// reports the scheme and stops, which is all that path URIs need to refuse it.
//
// Domain names go through a reduced UTS #46 mapping: ASCII case folding,
// the characters the standard ignores (soft hyphen, zero-width and variation
// selectors, byte-order mark), full-width and mathematical alphanumeric forms,
// the ideographic full stops, full lower-casing for the rest, and Punycode for
// non-ASCII labels. Normalisation form C and the bidi and joiner rules are
// not applied; file URL hosts are server names, where they do not arise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace pnl::permissions::url {

struct Url {
    std::string scheme;  // lower case, without the colon
    std::string username;
    std::string password;
    // The serialised host; for a file URL present and empty when there is no
    // host ("file:///x").
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    // The path as a list of percent-encoded segments; "/a/b" is {"a", "b"},
    // "/" is {""}.
    std::vector<std::string> path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    // For a scheme other than `file`: the input as given (after trimming).
    std::string other;

    [[nodiscard]] bool is_file() const { return scheme == "file"; }
    [[nodiscard]] std::string href() const;
    [[nodiscard]] std::string pathname() const;
};

// The failure texts of the parser.
struct ParseError {
    std::string message;
};

[[nodiscard]] pnl::expected<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);

// The host parser for a special URL, as the host setter and file paths use it.
[[nodiscard]] pnl::expected<std::string, ParseError> parse_host(std::string_view input);

// Percent-encode sets.
enum class EncodeSet { c0_control, fragment, query, special_query, path, path_segment };
[[nodiscard]] bool in_encode_set(unsigned char byte, EncodeSet set);
[[nodiscard]] std::string percent_encode(std::string_view bytes, EncodeSet set);
[[nodiscard]] std::string percent_decode(std::string_view text);

// Punycode (RFC 3492) of a label given as code points; encoding fails on
// overflow, decoding on malformed input or overflow.
[[nodiscard]] std::optional<std::string> punycode_encode(const std::u32string& label);
[[nodiscard]] std::optional<std::u32string> punycode_decode(std::string_view encoded);

}  // namespace pnl::permissions::url
