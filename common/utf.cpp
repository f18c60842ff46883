/*
 * Converts between UTF-8 and UTF-16, either strictly or with U+FFFD for bad input. decode_utf8 is
 * the one UTF-8 reader, and it advances pos only on success. The strict and lossy converters
 * differ only in what they do when it fails. Both UTF-16 to UTF-8 converters share one loop, and
 * its callback decides whether a lone surrogate ends the conversion or becomes U+FFFD.
 */
#include "common/utf.hpp"

namespace pnl::utf {

// pos must be below text.size(), because the first byte is read without a bounds check.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t len;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    // Fails on a sequence cut short by the end of the text.
    if (text.size() - pos < len) return std::nullopt;
    for (std::size_t i = 1; i < len; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Each length's minimum rejects overlong forms: C0 80 decodes to 0, which is below 0x80, so it
    // fails.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    pos += len;
    return cp;
}

// cp is written as given, with no range check. U+00E9 becomes 0xC3 (0xC0 | 3) and then 0xA9 (0x80
// | 0x29).
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (!decode_utf8(text, pos)) return false;
    }
    return true;
}

Result<std::u16string> to_utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t at = pos;
        const auto cp = decode_utf8(text, pos);
        // at is the offset of the failing sequence's first byte.
        if (!cp) return fail("invalid UTF-8 at byte " + std::to_string(at));
        append_utf16(out, *cp);
    }
    return out;
}

void append_utf16(std::u16string& out, char32_t cp) {
    // For U+1F600, v = 0xF600, which gives 0xD83D and then 0xDE00.
    if (cp >= 0x10000) {
        const char32_t v = cp - 0x10000;
        out += static_cast<char16_t>(0xD800 + (v >> 10));
        out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
        out += static_cast<char16_t>(cp);
    }
}

std::u16string to_utf16_lossy(std::string_view text) {
    std::u16string out;
    out.reserve(text.size() + 1);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t at = pos;
        const auto cp = decode_utf8(text, pos);
        // Skips one byte, so each bad byte yields one U+FFFD.
        if (!cp) pos = at + 1;
        append_utf16(out, cp.value_or(0xFFFD));
    }
    return out;
}

namespace {

// Calls `on_unpaired(index)` for a lone surrogate; returns false to stop.
template <class OnUnpaired>
bool utf16_to_utf8(std::u16string_view text, std::string& out, OnUnpaired on_unpaired) {
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // Reverses append_utf16: 0xD83D followed by 0xDE00 gives 0x10000 + 0xF400 + 0x200,
            // which is U+1F600.
            append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            // When the callback stops the loop, out keeps what was converted up to that point.
            if (!on_unpaired(i)) return false;
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, u);
        }
    }
    return true;
}

}  // namespace

Result<std::string> to_utf8(std::u16string_view text) {
    std::string out;
    std::size_t bad = 0;
    // The callback records the index of the first lone surrogate and stops the conversion.
    if (!utf16_to_utf8(text, out, [&](std::size_t i) { bad = i; return false; })) {
        return fail("unpaired UTF-16 surrogate at unit " + std::to_string(bad));
    }
    return out;
}

std::string to_utf8_lossy(std::u16string_view text) {
    std::string out;
    // This callback never stops the loop, so the call always returns true and its result is
    // ignored.
    utf16_to_utf8(text, out, [](std::size_t) { return true; });
    return out;
}

}  // namespace pnl::utf
