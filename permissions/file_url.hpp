// `file` URLs after the WHATWG URL Standard: parsing (with an optional base),
// host parsing (domains, IPv4, IPv6), percent-encoding and serialisation.
// Only the `file` scheme is parsed in full; for any other scheme the parser
// reports the scheme and stops, which is all that path URIs need to refuse it.
//
// Hosts are parsed in url_host.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

[[nodiscard]] inline pnl::unexpected<ParseError> parse_failure(std::string message) {
    return pnl::unexpected(ParseError{std::move(message)});
}

[[nodiscard]] pnl::expected<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);

// Percent-encode sets.
enum class EncodeSet { c0_control, fragment, query, special_query, path, path_segment };
[[nodiscard]] bool in_encode_set(unsigned char byte, EncodeSet set);
[[nodiscard]] std::string percent_encode(std::string_view bytes, EncodeSet set);
[[nodiscard]] std::string percent_decode(std::string_view text);

}  // namespace pnl::permissions::url
