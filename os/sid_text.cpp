/*
 * Converts security identifiers between the binary layout and the "S-1-..." text, in both
 * directions. parse_sid_string splits the text at dashes, checks each field with the decimal and
 * hexadecimal helpers, and writes the bytes. format_sid_bytes accepts only bytes that pass
 * sid_bytes_well_formed, then reads the big-endian authority and the little-endian sub-authorities
 * back out.
 */
#include "os/sid_text.hpp"

#include <charconv>
#include <cstdio>

namespace pnl::os {
namespace {

// Decimal digits only (no sign, no spaces), at least one, fitting `max`.
std::optional<std::uint64_t> decimal(std::string_view text, std::uint64_t max) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // The end check rejects trailing characters such as "12a". For an unsigned target, from_chars
    // rejects signs and spaces.
    if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> hexadecimal(std::string_view text, std::uint64_t max) {
    // The caller strips "0x" first, so "0x0x1" fails at the second x.
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

// Six authority bytes hold 48 bits.
constexpr std::uint64_t kMaxAuthority = 0xFFFF'FFFF'FFFFull;

}  // namespace

bool sid_bytes_well_formed(std::span<const std::uint8_t> sid) {
    // sid[1] is read only once the 8-byte header is known to be there.
    if (sid.size() < kSidHeaderBytes || sid[0] != kSidRevision) return false;
    const std::size_t count = sid[1];
    return count <= kSidMaxSubAuthorities && sid.size() == sid_length(count);
}

std::optional<SidBytes> parse_sid_string(std::string_view text) {
    if (text.size() < 2 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return std::nullopt;
    std::vector<std::string_view> parts;
    std::string_view rest = text.substr(2);
    // Empty fields are kept: "S-1--5" yields an empty authority that decimal rejects.
    for (;;) {
        const auto dash = rest.find('-');
        parts.push_back(rest.substr(0, dash));
        if (dash == std::string_view::npos) break;
        rest.remove_prefix(dash + 1);
    }
    // Revision and authority, then the sub-authorities.
    if (parts.size() < 2 || parts.size() - 2 > kSidMaxSubAuthorities) return std::nullopt;
    if (decimal(parts[0], 255) != std::optional<std::uint64_t>(kSidRevision)) return std::nullopt;
    std::optional<std::uint64_t> authority;
    if (parts[1].starts_with("0x") || parts[1].starts_with("0X")) authority = hexadecimal(parts[1].substr(2), kMaxAuthority);
    else authority = decimal(parts[1], kMaxAuthority);
    if (!authority) return std::nullopt;

    const std::size_t count = parts.size() - 2;
    // "S-1-5-32-544" gives a count of 2, hence 16 zeroed bytes.
    SidBytes sid(sid_length(count), 0);
    sid[0] = kSidRevision;
    sid[1] = static_cast<std::uint8_t>(count);
    // Shifts of 40 down to 0 put the most significant byte first, so authority 5 becomes
    // 0,0,0,0,0,5.
    for (int i = 0; i < 6; ++i) sid[2 + i] = static_cast<std::uint8_t>(*authority >> (8 * (5 - i)));
    for (std::size_t i = 0; i < count; ++i) {
        const auto value = decimal(parts[2 + i], 0xFFFF'FFFFull);
        if (!value) return std::nullopt;
        // 544 (0x220) is stored as 0x20, 0x02, 0, 0.
        for (int b = 0; b < 4; ++b) sid[kSidHeaderBytes + 4 * i + b] = static_cast<std::uint8_t>(*value >> (8 * b));
    }
    return sid;
}

std::optional<std::string> format_sid_bytes(std::span<const std::uint8_t> sid) {
    if (!sid_bytes_well_formed(sid)) return std::nullopt;
    std::uint64_t authority = 0;
    for (int i = 0; i < 6; ++i) authority = (authority << 8) | sid[2 + i];
    std::string out = "S-1-";
    // Values above 32 bits use hexadecimal, so 0x100000000 prints as "0x000100000000".
    if (authority > 0xFFFF'FFFFull) {
        char buf[24];
        std::snprintf(buf, sizeof buf, "0x%012llX", static_cast<unsigned long long>(authority));
        out += buf;
    } else {
        out += std::to_string(authority);
    }
    for (std::size_t i = 0; i < sid[1]; ++i) {
        std::uint32_t value = 0;
        for (int b = 3; b >= 0; --b) value = (value << 8) | sid[kSidHeaderBytes + 4 * i + b];
        out += '-';
        out += std::to_string(value);
    }
    return out;
}

}  // namespace pnl::os
