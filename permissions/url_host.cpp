/*
 * Parses the host of a special URL into its serialised form. Input in brackets is parsed as IPv6
 * and re-serialised in compressed lower-case hex. Anything else is percent-decoded and checked as
 * UTF-8. It is then mapped to ASCII through a reduced UTS #46 mapping and Punycode, and checked
 * for forbidden characters. Last, it is read as IPv4 when its last label is numeric, otherwise
 * kept as a domain. Each step returns a ParseError on the first failure, so callers get either the
 * canonical host or an error.
 */
#include "permissions/url_host.hpp"

#include <cstdint>
#include <vector>

#include "common/ascii.hpp"
#include "common/unicode_case.hpp"
#include "common/utf.hpp"
#include "permissions/punycode.hpp"

namespace pnl::permissions::url {
namespace {

// ---- IPv4 and IPv6 --------------------------------------------------------

std::vector<std::string_view> split_dots(std::string_view s) {
    // Never returns an empty vector: "" gives one empty part, "1.2." gives {"1","2",""}, and
    // "a..b" keeps an empty middle part. Callers rely on this when they use back().
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '.') {
            parts.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// An IPv4 number in decimal, octal (leading 0) or hexadecimal (0x).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    // A bare "0x" leaves nothing after the prefix and counts as zero. A lone "0" is too short for
    // either prefix and is read as decimal zero.
    if (s.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : s) {
        int digit;
        if (radix == 16 && ascii_is_hex_digit(c)) digit = ascii_hex_value(c);
        else if (radix == 10 && ascii_is_digit(c)) digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
        else return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        // Anything this large already fails the range checks; stop before
        // the arithmetic wraps.
        if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull;
    }
    return value;
}

// One trailing dot is ignored unless the host is only "". A label of plain digits, or one that
// parses as a number in any radix such as "0x1f", makes the host numeric. "a.." leaves an empty
// last label and is not numeric.
bool ends_in_a_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last) digits = digits && ascii_is_digit(c);
        if (digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

pnl::expected<std::string, ParseError> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return parse_failure("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return parse_failure("invalid IPv4 address");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return parse_failure("invalid IPv4 address");
    }
    std::uint64_t limit = 1;
    // numbers holds 1 to 4 entries here, so a single number may span all 32 bits (limit 256^4).
    for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
    if (numbers.back() >= limit) return parse_failure("invalid IPv4 address");
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        std::uint64_t factor = 1;
        for (std::size_t k = 0; k < 3 - i; ++k) factor *= 256;
        ipv4 += numbers[i] * factor;
    }
    std::string out;
    // Written most significant byte first, as dotted decimal.
    for (int i = 3; i >= 0; --i) {
        out += std::to_string((ipv4 >> (8 * i)) & 0xFF);
        if (i > 0) out += '.';
    }
    return out;
}

// compress is the piece index where "::" stood, -1 if none. Pieces are written in order and the
// ones after compress are shifted to the end at the close.
pnl::expected<std::string, ParseError> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    int piece_index = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };
    const auto bad = [] { return parse_failure("invalid IPv6 address"); };
    // A leading colon must be doubled, since "::" opens the address.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return bad();
        p += 2;
        compress = ++piece_index;
    }
    while (at(p) != -1) {
        if (piece_index == 8) return bad();
        // A single colon after a piece was already consumed, so a colon here is the second half of
        // "::". A second "::" is refused.
        if (at(p) == ':') {
            if (compress != -1) return bad();
            ++p;
            compress = ++piece_index;
            continue;
        }
        int value = 0, length = 0;
        while (length < 4 && at(p) != -1 && ascii_is_hex_digit(static_cast<char>(at(p)))) {
            value = value * 16 + ascii_hex_value(static_cast<char>(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return bad();
            p -= static_cast<std::size_t>(length);
            if (piece_index > 6) return bad();
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return bad();
                }
                if (at(p) == -1 || !ascii_is_digit(static_cast<char>(at(p)))) return bad();
                while (at(p) != -1 && ascii_is_digit(static_cast<char>(at(p)))) {
                    const int number = at(p) - '0';
                    if (ipv4_piece == -1) ipv4_piece = number;
                    else if (ipv4_piece == 0) return bad();
                    else ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return bad();
                    ++p;
                }
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return bad();
            break;
        }
        // A colon must be followed by more input; any other character after at most four hex
        // digits fails.
        if (at(p) == ':') {
            ++p;
            if (at(p) == -1) return bad();
        } else if (at(p) != -1) {
            return bad();
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    // For "1::2", pieces 1 and 2 were written with compress 1. The single swap moves 2 from index
    // 1 to index 7, leaving zeros between. Without "::" exactly eight pieces are required.
    if (compress != -1) {
        int swaps = piece_index - compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return bad();
    }
    // Serialise, compressing the first longest run of two or more zeros.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        // best_len starts at 1 and the test is strict, so a lone zero piece is never compressed
        // and the earliest of equal runs wins.
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = (j == i) ? i + 1 : j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        // The compressed run is maximal, so the first piece after it is non-zero and ends the
        // skipping.
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (best == i) {
            // Elsewhere the previous piece already wrote a colon, so one more makes "::". "1::"
            // serialises as "[1::]".
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        static constexpr char kLowerHex[] = "0123456789abcdef";
        std::string piece;
        std::uint16_t v = address[i];
        // Lower-case hex without leading zeros; the do-while still prints "0" for a zero piece.
        do {
            piece.insert(piece.begin(), kLowerHex[v & 0xF]);
            v = static_cast<std::uint16_t>(v >> 4);
        } while (v != 0);
        out += piece;
        if (i != 7) out += ':';
    }
    return out + "]";
}

// ---- Domains --------------------------------------------------------------

bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
        case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
        case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}
bool is_forbidden_domain_code_point(unsigned char c) {
    // Adds the C0 controls, '%' and DEL to the host set; parse_host applies it byte by byte to the
    // ASCII result.
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool is_ignored(char32_t cp) {
    return cp == 0x00AD || cp == 0x034F || (cp >= 0x180B && cp <= 0x180D) || cp == 0x180F || cp == 0x200B ||
           cp == 0x2060 || cp == 0x2064 || (cp >= 0xFE00 && cp <= 0xFE0F) || cp == 0xFEFF ||
           (cp >= 0x1BCA0 && cp <= 0x1BCA3) || (cp >= 0xE0100 && cp <= 0xE01EF);
}
// Refuses C1 controls, U+FFFD, the last two code points of every plane (low 16 bits FFFE or FFFF),
// U+FDD0 to U+FDEF and the private use area U+E000 to U+F8FF.
bool is_disallowed(char32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0xFFFD || (cp & 0xFFFE) == 0xFFFE || (cp >= 0xFDD0 && cp <= 0xFDEF) ||
           (cp >= 0xE000 && cp <= 0xF8FF);
}

// The reduced UTS #46 mapping of one code point: appended to `out`, or
// false when the code point is disallowed.
bool map_code_point(char32_t cp, std::u32string& out) {
    // ASCII is only lower-cased here; forbidden characters are caught later in parse_host.
    if (cp < 0x80) {
        out += static_cast<char32_t>(ascii_to_lower(static_cast<char>(cp)));
        return true;
    }
    if (is_ignored(cp)) return true;
    if (is_disallowed(cp)) return false;
    if (cp == 0x3002 || cp == 0xFF0E || cp == 0xFF61) {
        out += U'.';
        return true;
    }
    // Full-width forms map to ASCII by subtracting 0xFEE0, so U+FF21 becomes 'A' and then 'a'.
    if (cp >= 0xFF01 && cp <= 0xFF5E) {
        out += static_cast<char32_t>(ascii_to_lower(static_cast<char>(cp - 0xFEE0)));
        return true;
    }
    // Mathematical alphanumeric symbols: styled Latin letters in runs of 52
    // (A-Z, a-z) and styled digits in runs of 10.
    if (cp >= 0x1D400 && cp <= 0x1D6A3) {
        // Upper and lower styled letters both become lower case: U+1D400 and U+1D41A both give
        // k%26 == 0, that is 'a'.
        const char32_t k = (cp - 0x1D400) % 52;
        out += static_cast<char32_t>(U'a' + (k % 26));
        return true;
    }
    if (cp >= 0x1D7CE && cp <= 0x1D7FF) {
        out += static_cast<char32_t>(U'0' + (cp - 0x1D7CE) % 10);
        return true;
    }
    // Any other code point is lower-cased through its UTF-8 form, which can yield several code
    // points. A result that does not decode rejects the domain.
    std::string one;
    utf::append_utf8(one, cp);
    const std::string lower = to_lowercase(one);
    std::size_t pos = 0;
    while (pos < lower.size()) {
        auto c = utf::decode_utf8(lower, pos);
        if (!c) return false;
        out += *c;
    }
    return true;
}

// Maps the whole name first, so mapped full stops split labels. ASCII labels pass through, but an
// "xn--" label must decode to non-empty text. Non-ASCII labels are Punycode-encoded with the
// prefix. Empty labels and a trailing dot are kept.
pnl::expected<std::string, ParseError> domain_to_ascii(std::string_view domain) {
    std::u32string mapped;
    std::size_t pos = 0;
    while (pos < domain.size()) {
        auto cp = utf::decode_utf8(domain, pos);
        if (!cp || !map_code_point(*cp, mapped)) return parse_failure("invalid international domain name");
    }
    std::string out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= mapped.size(); ++i) {
        if (i != mapped.size() && mapped[i] != U'.') continue;
        const std::u32string label = mapped.substr(start, i - start);
        start = i + 1;
        bool ascii = true;
        for (char32_t c : label) ascii = ascii && c < 0x80;
        if (ascii) {
            std::string text(label.begin(), label.end());
            if (text.size() >= 4 && text.substr(0, 4) == "xn--") {
                auto decoded = punycode_decode(text.substr(4));
                if (text.size() == 4 || !decoded || decoded->empty()) return parse_failure("invalid international domain name");
            }
            out += text;
        } else {
            auto encoded = punycode_encode(label);
            if (!encoded) return parse_failure("invalid international domain name");
            out += "xn--" + *encoded;
        }
        if (i != mapped.size()) out += '.';
    }
    if (out.empty()) return parse_failure("invalid international domain name");
    return out;
}

}  // namespace

// "[]" reaches parse_ipv6 with empty text, which fails for want of eight pieces.
pnl::expected<std::string, ParseError> parse_host(std::string_view input) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']')) return parse_failure("invalid IPv6 address");
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    // Percent-decoding comes first, so encoded bytes must form valid UTF-8 and go through the same
    // mapping.
    const std::string domain = percent_decode(input);
    if (!utf::valid_utf8(domain)) return parse_failure("invalid international domain name");
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return pnl::unexpected(ascii.error());
    for (char ch : *ascii) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch))) return parse_failure("invalid domain character");
    }
    // A numeric last label makes the whole host IPv4. "foo.1" therefore fails rather than being
    // kept as a domain.
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return *ascii;
}

}  // namespace pnl::permissions::url
