// Small text helpers for ASCII-only comparisons and renderings: Windows
// compares account names, environment variable names and path components
// ignoring ASCII case, and digests are written as lower-case hexadecimal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pnl {

[[nodiscard]] constexpr bool ascii_is_upper(char c) { return c >= 'A' && c <= 'Z'; }
[[nodiscard]] constexpr bool ascii_is_lower(char c) { return c >= 'a' && c <= 'z'; }
[[nodiscard]] constexpr bool ascii_is_alpha(char c) { return ascii_is_upper(c) || ascii_is_lower(c); }
[[nodiscard]] constexpr bool ascii_is_digit(char c) { return c >= '0' && c <= '9'; }
[[nodiscard]] constexpr bool ascii_is_alnum(char c) { return ascii_is_alpha(c) || ascii_is_digit(c); }
[[nodiscard]] constexpr bool ascii_is_hex_digit(char c) {
    return ascii_is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of a hexadecimal digit, or -1 when c is none.
[[nodiscard]] constexpr int ascii_hex_value(char c) {
    if (ascii_is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

[[nodiscard]] constexpr char ascii_to_lower(char c) { return ascii_is_upper(c) ? static_cast<char>(c + 32) : c; }
[[nodiscard]] constexpr char ascii_to_upper(char c) { return ascii_is_lower(c) ? static_cast<char>(c - 32) : c; }

// The text with its ASCII letters in lower case; every other byte kept.
[[nodiscard]] inline std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_to_lower(c);
    return out;
}

// The text with its ASCII letters in upper case; every other byte kept.
[[nodiscard]] inline std::string ascii_uppercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_to_upper(c);
    return out;
}

// Equal when the texts differ only in the case of ASCII letters.
[[nodiscard]] constexpr bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_to_lower(a[i]) != ascii_to_lower(b[i])) return false;
    }
    return true;
}

[[nodiscard]] constexpr bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ascii_iequal(text.substr(0, prefix.size()), prefix);
}

// Two lower-case hexadecimal digits per byte.
[[nodiscard]] inline std::string lower_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xf];
    }
    return out;
}

}  // namespace pnl
