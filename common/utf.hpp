// UTF-8 and UTF-16 conversion. Paths and environment blocks cross the Windows
// API as UTF-16; everything above the platform layer speaks UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace pnl::utf {

// Decodes one scalar value at `pos`, advancing it; nullopt for an ill-formed
// sequence (overlong forms, surrogates, values past U+10FFFF, truncation).
[[nodiscard]] std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t cp);

[[nodiscard]] bool valid_utf8(std::string_view text);

// Strict: ill-formed UTF-8 is an error.
[[nodiscard]] Result<std::u16string> to_utf16(std::string_view text);
// A byte that is not part of well-formed UTF-8 becomes one U+FFFD, as the
// system would show it.
[[nodiscard]] std::u16string to_utf16_lossy(std::string_view text);
void append_utf16(std::u16string& out, char32_t cp);
// Strict: an unpaired surrogate is an error.
[[nodiscard]] Result<std::string> to_utf8(std::u16string_view text);
// Unpaired surrogates become U+FFFD, as paths from the system are shown.
[[nodiscard]] std::string to_utf8_lossy(std::u16string_view text);

}  // namespace pnl::utf
