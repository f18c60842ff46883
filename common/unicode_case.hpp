// Full Unicode lowercasing, as paths from the request are compared: the whole
// text, language-independent, with U+0130's two-character form and the Greek
// final-sigma rule. Bytes that are not well-formed UTF-8 pass through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace pnl {

[[nodiscard]] std::string to_lowercase(std::string_view text);

// The simple (one-to-one) uppercase mapping of one code point: itself when
// it has none. U+00DF stays itself, as it has no single-character capital.
[[nodiscard]] char32_t simple_uppercase(char32_t cp);

}  // namespace pnl
