// Base64 in the two alphabets the system uses: standard with padding (byte
// strings inside JSON records) and URL-safe without padding. Decoding is
// canonical: exactly one text decodes to a given byte string, so non-zero
// trailing bits, missing or surplus padding and stray characters are refused.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace pnl::base64 {

[[nodiscard]] std::string encode(std::string_view bytes);
[[nodiscard]] std::string encode_url(std::string_view bytes);
[[nodiscard]] Result<std::string> decode(std::string_view text);
[[nodiscard]] Result<std::string> decode_url(std::string_view text);

}  // namespace pnl::base64
