#include "common/base64.hpp"

#include <array>

namespace pnl::base64 {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode_with(std::string_view bytes, std::string_view alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const unsigned v = at(i) << 16;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        const unsigned v = (at(i) << 16) | (at(i + 1) << 8);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

Result<std::string> decode_with(std::string_view text, std::string_view alphabet, bool padded) {
    std::array<int, 256> value{};
    value.fill(-1);
    for (std::size_t k = 0; k < alphabet.size(); ++k) value[static_cast<unsigned char>(alphabet[k])] = int(k);

    std::size_t body = text.size();
    if (padded) {
        if (text.size() % 4 != 0) return fail("invalid base64: length is not a multiple of 4");
        if (body > 0 && text[body - 1] == '=') --body;
        if (body > 0 && text[body - 1] == '=') --body;
    }
    const std::size_t tail = body % 4;
    if (tail == 1) return fail("invalid base64: impossible length");
    if (padded && body + (tail == 0 ? 0 : 4 - tail) != text.size()) {
        return fail("invalid base64: wrong padding");
    }

    std::string out;
    out.reserve(body / 4 * 3 + 2);
    unsigned acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < body; ++i) {
        const int v = value[static_cast<unsigned char>(text[i])];
        if (v < 0) return fail("invalid base64: character at offset " + std::to_string(i));
        acc = (acc << 6) | unsigned(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return fail("invalid base64: non-zero trailing bits");
    return out;
}

}  // namespace

std::string encode(std::string_view bytes) { return encode_with(bytes, kStandard, true); }
std::string encode_url(std::string_view bytes) { return encode_with(bytes, kUrl, false); }
Result<std::string> decode(std::string_view text) { return decode_with(text, kStandard, true); }
Result<std::string> decode_url(std::string_view text) { return decode_with(text, kUrl, false); }

}  // namespace pnl::base64
