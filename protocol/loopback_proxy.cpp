/*
 * Reads the port of a proxy on the loopback address out of URL text. loopback_proxy_port_from_url
 * trims Unicode white space with trim_white_space and cuts the authority between "://" and the
 * next '/'. It drops any user info up to the last '@', then accepts only bracketed ::1, localhost
 * in any ASCII case or 127.0.0.1. The port must be given explicitly, and nonzero_port reads it as
 * 1..65535.
 */
#include "protocol/loopback_proxy.hpp"

#include "common/ascii.hpp"
#include "common/utf.hpp"

namespace pnl::protocol {
namespace {

// These are the code points of the Unicode White_Space property: tab through carriage return,
// space, NEL, no-break space and the rest of the spaces.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::optional<std::uint16_t> nonzero_port(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (!ascii_is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // The check after each digit stops a long digit string before it can overflow: "65536"
        // fails at its last digit. Leading zeros still pass, so "0080" gives 80.
        if (value > 0xFFFF) return std::nullopt;
    }
    // "0" and "000" get through the digit loop but are refused here.
    if (value == 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t pos = begin;
        auto cp = utf::decode_utf8(text, pos);
        // Trimming stops at the first code point that is not white space, or at bytes decode_utf8
        // refuses.
        if (!cp || !is_white_space(*cp)) break;
        begin = pos;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t pos = start;
        auto cp = utf::decode_utf8(text, pos);
        // If pos != end, the bytes from start do not form exactly one character ending at end, so
        // nothing more is trimmed.
        if (!cp || pos != end || !is_white_space(*cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::optional<std::uint16_t> loopback_proxy_port_from_url(std::string_view url) {
    const std::string_view value = trim_white_space(url);
    const auto scheme_end = value.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    std::string_view authority = value.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find('/'));
    // rfind removes a user info that itself holds '@': "a@b@localhost:1" leaves "localhost:1".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        // Only the literal text "::1" between the brackets is accepted.
        if (close == std::string_view::npos || authority.substr(1, close - 1) != "::1") return std::nullopt;
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.starts_with(':')) return std::nullopt;
        return nonzero_port(rest.substr(1));
    }
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view host = authority.substr(0, colon);
    // The host is everything before the last colon and must match exactly, so "localhost:80:81"
    // gives host "localhost:80" and nullopt.
    if (!ascii_iequal(host, "localhost") && host != "127.0.0.1") return std::nullopt;
    return nonzero_port(authority.substr(colon + 1));
}

}  // namespace pnl::protocol
