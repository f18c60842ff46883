#include "common/base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PNL_BASE64_SSSE3 1
#endif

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

#if PNL_BASE64_SSSE3
// Sixteen characters at a time in the standard alphabet, after the method of
// Wojciech Mula and Daniel Lemire ("Faster Base64 Encoding and Decoding
// using AVX2 Instructions", 2018), in its 128-bit form. SSSE3 is asked of the
// processor at run time; the build itself assumes only x86-64's baseline.
// The URL-safe alphabet and every tail stay with the tables below, which are
// also what the vector code is tested against.

bool has_ssse3() {
    static const bool yes = __builtin_cpu_supports("ssse3");
    return yes;
}

// Encodes whole groups of 12 bytes while 16 can be loaded; returns the bytes
// consumed (a multiple of 12). Writes 16 characters per 12 bytes.
__attribute__((target("ssse3"))) std::size_t encode_blocks_ssse3(const unsigned char* in, std::size_t size,
                                                                   char* out) {
    std::size_t done = 0;
    for (; size - done >= 16; done += 12, out += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
        // Each 32-bit lane gets the bytes [b1 b0 b2 b1] of its three, so that
        // two multiplications move the four 6-bit fields into four bytes.
        v = _mm_shuffle_epi8(v, _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1));
        const __m128i t0 = _mm_and_si128(v, _mm_set1_epi32(0x0fc0fc00));
        const __m128i t1 = _mm_mulhi_epu16(t0, _mm_set1_epi32(0x04000040));
        const __m128i t2 = _mm_and_si128(v, _mm_set1_epi32(0x003f03f0));
        const __m128i t3 = _mm_mullo_epi16(t2, _mm_set1_epi32(0x01000010));
        const __m128i indices = _mm_or_si128(t1, t3);
        // 0..25 map to table entry 13, 26..51 to 0, 52..63 to 1..12; each
        // entry is what to add to the index to get its character.
        __m128i slot = _mm_subs_epu8(indices, _mm_set1_epi8(51));
        const __m128i below_26 = _mm_cmpgt_epi8(_mm_set1_epi8(26), indices);
        slot = _mm_or_si128(slot, _mm_and_si128(below_26, _mm_set1_epi8(13)));
        const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                              '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
        const __m128i chars = _mm_add_epi8(_mm_shuffle_epi8(offsets, slot), indices);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), chars);
    }
    return done;
}

// Decodes whole groups of 16 characters while 16 bytes can be stored (the
// last 4 of each store are overwritten by the next group or by the caller);
// returns the characters consumed (a multiple of 16), or sets `bad` at the
// first group with a character outside the alphabet.
__attribute__((target("ssse3"))) std::size_t decode_blocks_ssse3(const unsigned char* in, std::size_t chars,
                                                                   char* out, bool& bad) {
    // A character is valid when the classes of its low and high nibble share
    // no bit; the high nibble also picks what to add to reach its value ("/"
    // shares its high nibble with "+" and is told apart separately).
    const __m128i lut_lo = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                         0x1B, 0x1B, 0x1B, 0x1A);
    const __m128i lut_hi = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                         0x10, 0x10, 0x10, 0x10);
    const __m128i lut_roll = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    std::size_t done = 0;
    // 16 characters give 12 bytes; with 24 or more characters left the
    // store of 16 stays within the output.
    for (; chars - done >= 24; done += 16, out += 12) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
        const __m128i hi_nibble = _mm_and_si128(_mm_srli_epi32(v, 4), _mm_set1_epi8(0x0f));
        const __m128i lo_nibble = _mm_and_si128(v, _mm_set1_epi8(0x0f));
        const __m128i lo = _mm_shuffle_epi8(lut_lo, lo_nibble);
        const __m128i hi = _mm_shuffle_epi8(lut_hi, hi_nibble);
        if (_mm_movemask_epi8(_mm_cmpgt_epi8(_mm_and_si128(lo, hi), _mm_setzero_si128())) != 0) {
            bad = true;
            return done;
        }
        const __m128i is_slash = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x2f));
        const __m128i roll = _mm_shuffle_epi8(lut_roll, _mm_add_epi8(is_slash, hi_nibble));
        const __m128i values = _mm_add_epi8(v, roll);
        // Pairs of 6-bit values into 12 bits, pairs of those into 24, then
        // the three bytes of each lane in order.
        const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
        const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
        const __m128i bytes =
            _mm_shuffle_epi8(groups, _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
    }
    return done;
}

// The same two methods on 256-bit registers: AVX2's byte shuffles work
// within each 128-bit half, so each half does what the 128-bit form does,
// on twelve bytes or sixteen characters of its own.
bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

// Encodes whole groups of 24 bytes while the second half's 16-byte load stays
// within the input; returns the bytes consumed (a multiple of 24).
__attribute__((target("avx2"))) std::size_t encode_blocks_avx2(const unsigned char* in, std::size_t size, char* out) {
    const __m256i spread =
        _mm256_broadcastsi128_si256(_mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1));
    const __m256i offsets = _mm256_broadcastsi128_si256(
        _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                      '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0));
    std::size_t done = 0;
    for (; size - done >= 28; done += 24, out += 32) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 12));
        __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
        v = _mm256_shuffle_epi8(v, spread);
        const __m256i t0 = _mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00));
        const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
        const __m256i t2 = _mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0));
        const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
        const __m256i indices = _mm256_or_si256(t1, t3);
        __m256i slot = _mm256_subs_epu8(indices, _mm256_set1_epi8(51));
        const __m256i below_26 = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), indices);
        slot = _mm256_or_si256(slot, _mm256_and_si256(below_26, _mm256_set1_epi8(13)));
        const __m256i chars = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, slot), indices);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
    }
    return done;
}

// Decodes whole groups of 32 characters while the second half's 16-byte
// store (4 bytes past the group's 24) stays within the output; returns the
// characters consumed (a multiple of 32), or sets `bad` at the first group
// with a character outside the alphabet.
__attribute__((target("avx2"))) std::size_t decode_blocks_avx2(const unsigned char* in, std::size_t chars, char* out,
                                                                bool& bad) {
    const __m256i lut_lo = _mm256_broadcastsi128_si256(_mm_setr_epi8(
        0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A));
    const __m256i lut_hi = _mm256_broadcastsi128_si256(_mm_setr_epi8(
        0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10));
    const __m256i lut_roll =
        _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0));
    const __m256i order = _mm256_broadcastsi128_si256(
        _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    std::size_t done = 0;
    for (; chars - done >= 40; done += 32, out += 24) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
        const __m256i hi_nibble = _mm256_and_si256(_mm256_srli_epi32(v, 4), _mm256_set1_epi8(0x0f));
        const __m256i lo_nibble = _mm256_and_si256(v, _mm256_set1_epi8(0x0f));
        const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibble);
        const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibble);
        if (_mm256_movemask_epi8(_mm256_cmpgt_epi8(_mm256_and_si256(lo, hi), _mm256_setzero_si256())) != 0) {
            bad = true;
            return done;
        }
        const __m256i is_slash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x2f));
        const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(is_slash, hi_nibble));
        const __m256i values = _mm256_add_epi8(v, roll);
        const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
        const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
        const __m256i bytes = _mm256_shuffle_epi8(groups, order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm256_extracti128_si256(bytes, 1));
    }
    return done;
}
#endif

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
bool decode_body(std::string_view text, Alphabet alphabet, char* out, std::uint32_t& trailing) {
    const DecodeTables& t = alphabet == Alphabet::standard ? kStandardDecode : kUrlDecode;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t groups = text.size() / 4;
#if PNL_BASE64_SSSE3
    if (alphabet == Alphabet::standard && has_avx2()) {
        bool bad_block = false;
        const std::size_t done = decode_blocks_avx2(in, groups * 4, out, bad_block);
        if (bad_block) return false;
        in += done;
        out += done / 4 * 3;
        groups -= done / 4;
    }
    if (alphabet == Alphabet::standard && has_ssse3()) {
        bool bad_block = false;
        const std::size_t done = decode_blocks_ssse3(in, groups * 4, out, bad_block);
        if (bad_block) return false;
        in += done;
        out += done / 4 * 3;
        groups -= done / 4;
    }
#endif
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
    std::size_t groups = bytes.size() / 3;
#if PNL_BASE64_SSSE3
    if (alphabet == Alphabet::standard && has_avx2()) {
        const std::size_t done = encode_blocks_avx2(in, bytes.size(), out);
        in += done;
        out += done / 3 * 4;
        groups -= done / 3;
    }
    if (alphabet == Alphabet::standard && has_ssse3()) {
        const std::size_t done = encode_blocks_ssse3(in, groups * 3 + bytes.size() % 3, out);
        in += done;
        out += done / 3 * 4;
        groups -= done / 3;
    }
#endif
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
    overwrite(out, decoded_size(body), [&](char* p) { valid = decode_body(digits, alphabet, p, trailing); });
    if (!valid) {
        out.clear();
        return pnl::unexpected(invalid_character(digits, padded ? kStandardDecode : kUrlDecode));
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
