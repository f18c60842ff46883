#include "common/base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace pnl::base64 {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view characters(Alphabet alphabet) { return alphabet == Alphabet::standard ? kStandard : kUrl; }

// Every 12-bit value as its two characters, so that three bytes become four
// characters with two look-ups.
using PairTable = std::array<std::array<char, 2>, 4096>;

constexpr PairTable make_pairs(std::string_view chars) {
    PairTable t{};
    for (std::size_t v = 0; v < t.size(); ++v) t[v] = {chars[v >> 6], chars[v & 63]};
    return t;
}

constexpr PairTable kStandardPairs = make_pairs(kStandard);
constexpr PairTable kUrlPairs = make_pairs(kUrl);

// Decoding: for each of the four positions in a group, every character's
// 6-bit value already shifted into place, so that a group is four look-ups
// and three ORs. A character outside the alphabet sets bits above the 24 of
// the group; the loop only collects them and the caller looks once at the end.
constexpr std::uint32_t kInvalid = 0xFF000000u;

struct DecodeTables {
    std::array<std::array<std::uint32_t, 256>, 4> shifted;
    std::array<std::uint8_t, 256> value;  // 0xFF for a character outside the alphabet
};

constexpr DecodeTables make_decode(std::string_view chars) {
    DecodeTables t{};
    for (auto& position : t.shifted) position.fill(kInvalid);
    t.value.fill(0xFF);
    for (std::size_t k = 0; k < chars.size(); ++k) {
        const auto c = static_cast<unsigned char>(chars[k]);
        const auto v = static_cast<std::uint32_t>(k);
        t.shifted[0][c] = v << 18;
        t.shifted[1][c] = v << 12;
        t.shifted[2][c] = v << 6;
        t.shifted[3][c] = v;
        t.value[c] = static_cast<std::uint8_t>(k);
    }
    return t;
}

constexpr DecodeTables kStandardDecode = make_decode(kStandard);
constexpr DecodeTables kUrlDecode = make_decode(kUrl);

void put_pair(char* out, const PairTable& pairs, std::uint32_t twelve_bits) {
    std::memcpy(out, pairs[twelve_bits].data(), 2);
}

// The bytes that `body` characters of text (padding removed) decode to; the
// caller has refused a body of length 1 mod 4.
std::size_t decoded_size(std::size_t body) {
    const std::size_t tail = body % 4;
    return body / 4 * 3 + (tail == 0 ? 0 : tail - 1);
}

// Decodes `text` (no padding, length not 1 mod 4) into exactly
// decoded_size(text.size()) bytes at `out`. False when a character is outside
// the alphabet; what was written is then garbage.
bool decode_body(std::string_view text, const DecodeTables& t, char* out, std::uint32_t& trailing) {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t groups = text.size() / 4;
    std::uint32_t bad = 0;
    for (std::size_t g = 0; g < groups; ++g, in += 4, out += 3) {
        const std::uint32_t v = t.shifted[0][in[0]] | t.shifted[1][in[1]] | t.shifted[2][in[2]] | t.shifted[3][in[3]];
        bad |= v;
        out[0] = static_cast<char>(v >> 16);
        out[1] = static_cast<char>(v >> 8);
        out[2] = static_cast<char>(v);
    }
    trailing = 0;
    const std::size_t tail = text.size() % 4;
    if (tail >= 2) {
        std::uint32_t v = t.shifted[0][in[0]] | t.shifted[1][in[1]];
        if (tail == 3) v |= t.shifted[2][in[2]];
        bad |= v;
        out[0] = static_cast<char>(v >> 16);
        if (tail == 3) out[1] = static_cast<char>(v >> 8);
        // The bits below the last whole byte: 4 of them after two characters,
        // 2 after three. A canonical text leaves them zero.
        trailing = tail == 2 ? (v >> 12) & 0xF : (v >> 6) & 0x3;
    }
    return (bad & kInvalid) == 0;
}

Error invalid_character(std::string_view body, const DecodeTables& t) {
    std::size_t i = 0;
    while (i < body.size() && t.value[static_cast<unsigned char>(body[i])] != 0xFF) ++i;
    return Error("invalid base64: character at offset " + std::to_string(i));
}

}  // namespace

std::size_t encoded_size(std::size_t bytes, Alphabet alphabet) {
    if (alphabet == Alphabet::standard) return (bytes + 2) / 3 * 4;
    const std::size_t rest = bytes % 3;
    return bytes / 3 * 4 + (rest == 0 ? 0 : rest + 1);
}

void encode_to(std::string_view bytes, char* out, Alphabet alphabet) {
    const PairTable& pairs = alphabet == Alphabet::standard ? kStandardPairs : kUrlPairs;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t groups = bytes.size() / 3;
    for (std::size_t g = 0; g < groups; ++g, in += 3, out += 4) {
        const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
        put_pair(out, pairs, v >> 12);
        put_pair(out + 2, pairs, v & 0xFFF);
    }
    const std::size_t rest = bytes.size() % 3;
    if (rest == 0) return;
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (rest == 2 ? std::uint32_t{in[1]} << 8 : 0);
    put_pair(out, pairs, v >> 12);
    if (rest == 2) {
        out[2] = characters(alphabet)[(v >> 6) & 63];
        if (alphabet == Alphabet::standard) out[3] = '=';
    } else if (alphabet == Alphabet::standard) {
        out[2] = '=';
        out[3] = '=';
    }
}

std::string encode(std::string_view bytes) {
    std::string out;
    overwrite(out, encoded_size(bytes.size(), Alphabet::standard), [&](char* p) { encode_to(bytes, p, Alphabet::standard); });
    return out;
}

std::string encode_url(std::string_view bytes) {
    std::string out;
    overwrite(out, encoded_size(bytes.size(), Alphabet::url), [&](char* p) { encode_to(bytes, p, Alphabet::url); });
    return out;
}

Result<void> decode_into(std::string_view text, Alphabet alphabet, std::string& out) {
    out.clear();
    const bool padded = alphabet == Alphabet::standard;
    const DecodeTables& tables = padded ? kStandardDecode : kUrlDecode;
    std::size_t body = text.size();
    if (padded) {
        if (text.size() % 4 != 0) return fail("invalid base64: length is not a multiple of 4");
        if (body > 0 && text[body - 1] == '=') --body;
        if (body > 0 && text[body - 1] == '=') --body;
    }
    const std::size_t tail = body % 4;
    if (tail == 1) return fail("invalid base64: impossible length");
    if (padded && body + (tail == 0 ? 0 : 4 - tail) != text.size()) return fail("invalid base64: wrong padding");

    const std::string_view digits = text.substr(0, body);
    bool valid = false;
    std::uint32_t trailing = 0;
    overwrite(out, decoded_size(body), [&](char* p) { valid = decode_body(digits, tables, p, trailing); });
    if (!valid) {
        out.clear();
        return pnl::unexpected(invalid_character(digits, tables));
    }
    if (trailing != 0) {
        out.clear();
        return fail("invalid base64: non-zero trailing bits");
    }
    return {};
}

Result<std::string> decode(std::string_view text) {
    std::string out;
    TRY(decode_into(text, Alphabet::standard, out));
    return out;
}

Result<std::string> decode_url(std::string_view text) {
    std::string out;
    TRY(decode_into(text, Alphabet::url, out));
    return out;
}

}  // namespace pnl::base64
