// Base64 in the two alphabets the system uses: standard with padding (byte
// strings inside JSON records) and URL-safe without padding. Decoding is
// canonical: exactly one text decodes to a given byte string, so non-zero
// trailing bits, missing or surplus padding and stray characters are refused.
//
// Both directions know their output size before they start and write into
// storage of exactly that size, four characters or three bytes at a time:
// stream data passes through here at pipe speed, so nothing is appended one
// byte at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace pnl::base64 {

// Standard: "+" and "/", padded with "=". Url: "-" and "_", never padded.
enum class Alphabet { standard, url };

// The length of the text that `bytes` bytes encode to.
[[nodiscard]] std::size_t encoded_size(std::size_t bytes, Alphabet alphabet);
// Writes exactly encoded_size(bytes.size(), alphabet) characters at `out`.
void encode_to(std::string_view bytes, char* out, Alphabet alphabet);

[[nodiscard]] std::string encode(std::string_view bytes);
[[nodiscard]] std::string encode_url(std::string_view bytes);

// Decodes into `out`, replacing what it held; a caller that decodes many
// texts keeps one string so that its storage is reused. On failure `out` is
// left empty.
[[nodiscard]] Result<void> decode_into(std::string_view text, Alphabet alphabet, std::string& out);
[[nodiscard]] Result<std::string> decode(std::string_view text);
[[nodiscard]] Result<std::string> decode_url(std::string_view text);

// Makes `out` exactly `size` characters long and lets `fill` write all of
// them, without first zero-filling storage that is about to be overwritten.
template <class Fill>
void overwrite(std::string& out, std::size_t size, Fill fill) {
    // libstdc++ 12 may hand the callback a larger count than was asked for
    // (it passes on the capacity it chose), so the size asked for is what
    // the callback returns, never the count it was given.
    out.resize_and_overwrite(size, [&](char* p, std::size_t) {
        fill(p);
        return size;
    });
}

}  // namespace pnl::base64
