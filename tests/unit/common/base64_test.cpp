/*
 * Tests the base64 encoder and decoder in the padded standard alphabet and the unpadded URL
 * alphabet. Fixed rows pin known encodings, and a bit-by-bit reference encoder checks every length
 * from 0 to 200, including the size that encoded_size predicts. A sweep puts each byte value at
 * several offsets of a 64-character text to check which characters are accepted and the offset a
 * refusal reports. The last tests pin two things: decode_into overwrites its output string and
 * empties it on failure, and every non-canonical text is refused with a specific message.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

namespace pnl::base64 {
namespace {

// Each row pairs bytes with both encodings; the URL form drops padding, so one byte gives two
// characters and two bytes give three.
TEST(Base64, EncodesBothAlphabets) {
    struct Row {
        std::string bytes;
        const char* standard;
        const char* url;
    };
    // The last row's 24 bits split into the 6-bit values 62, 63, 62, 63, the only two values whose
    // characters differ between the alphabets.
    const Row rows[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"\xfb\xff\xbf", "+/+/", "-_-_"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.standard);
        EXPECT_EQ(encode(row.bytes), row.standard);
        EXPECT_EQ(encode_url(row.bytes), row.url);
        EXPECT_EQ(*decode(row.standard), row.bytes);
        EXPECT_EQ(*decode_url(row.url), row.bytes);
    }
}

// Lengths step by 37 over a string holding each byte value once: 0, 37, 74, 111, 148, 185, 222.
// Their remainders modulo 3 are 0, 1, 2, 0, 1, 2, 0, so each padding case is covered.
TEST(Base64, RoundTripsEveryByte) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    for (std::size_t len = 0; len <= all.size(); len += 37) {
        const std::string bytes = all.substr(0, len);
        EXPECT_EQ(*decode(encode(bytes)), bytes);
        EXPECT_EQ(*decode_url(encode_url(bytes)), bytes);
    }
}

// Six bits at a time, straight from the definition: slow and obviously right.
std::string reference_encode(std::string_view bytes, std::string_view alphabet, bool pad) {
    std::string out;
    // Walks bit positions six at a time; bits past the end of the input read as zero, which forms
    // the final partial character. For the one byte 0x66, the groups are 011001 and 10 then four
    // zeros, values 25 and 32, giving 'Z' and 'g'.
    for (std::size_t i = 0; i < bytes.size() * 8; i += 6) {
        unsigned v = 0;
        for (std::size_t b = i; b < i + 6; ++b) {
            // Bit b lives in byte b / 8, counted from its most significant bit, hence the shift by
            // 7 - b % 8.
            const bool set = b < bytes.size() * 8 && (static_cast<unsigned char>(bytes[b / 8]) >> (7 - b % 8)) & 1;
            v = (v << 1) | (set ? 1u : 0u);
        }
        out += alphabet[v];
    }
    while (pad && out.size() % 4 != 0) out += '=';
    return out;
}

// Each step appends one byte derived from the length, so every length from 0 to 200 is checked
// with varying content.
TEST(Base64, EveryLengthMatchesTheDefinitionBothWays) {
    const std::string_view standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string_view url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string bytes;
    for (int len = 0; len <= 200; ++len) {
        SCOPED_TRACE("length " + std::to_string(len));
        const std::string expected = reference_encode(bytes, standard, true);
        EXPECT_EQ(encode(bytes), expected);
        // encoded_size must equal the real output length for both alphabets, padded and unpadded.
        EXPECT_EQ(encoded_size(bytes.size(), Alphabet::standard), expected.size());
        EXPECT_EQ(encode_url(bytes), reference_encode(bytes, url, false));
        EXPECT_EQ(encoded_size(bytes.size(), Alphabet::url), encode_url(bytes).size());
        EXPECT_EQ(decode(expected).value(), bytes);
        EXPECT_EQ(decode_url(encode_url(bytes)).value(), bytes);
        bytes += static_cast<char>(len * 97 + 31);
    }
}

// Every byte value at places inside and outside the runs of sixteen that a
// vector unit may take at once: accepted exactly when it is in the alphabet,
// decoded to its value, refused with its offset otherwise.
TEST(Base64, EveryCharacterAtEveryKindOfPlaceIsJudgedByTheAlphabet) {
    struct Form {
        const char* name;
        Alphabet alphabet;
        std::string_view chars;
    };
    const Form forms[] = {
        {"standard", Alphabet::standard, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"},
        {"url", Alphabet::url, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        // Offsets 15, 16, 17, 31 and 47 sit on and beside the 16-character boundaries; 0, 1, 60
        // and 63 are near the two ends.
        for (std::size_t place : {0, 1, 15, 16, 17, 31, 47, 60, 63}) {
            SCOPED_TRACE("offset " + std::to_string(place));
            for (int c = 0; c < 256; ++c) {
                // At the very end "=" is padding, whose rules have their own test.
                if (c == '=' && place == 63 && form.alphabet == Alphabet::standard) continue;
                // Sixty-four 'Q' characters are valid in both alphabets and need no padding, so
                // only the one replaced character can cause a refusal.
                std::string text(64, 'Q');
                text[place] = static_cast<char>(c);
                std::string out;
                auto decoded = decode_into(text, form.alphabet, out);
                // A character's index in the alphabet string is its 6-bit value; npos means the
                // decoder must refuse it.
                const std::size_t value = form.chars.find(static_cast<char>(c));
                if (value == std::string_view::npos) {
                    ASSERT_FALSE(decoded) << "byte " << c;
                    EXPECT_EQ(decoded.error().message(), "invalid base64: character at offset " + std::to_string(place));
                    continue;
                }
                ASSERT_TRUE(decoded) << "byte " << c << ": " << decoded.error().message();
                // Re-encoding gives the text back, so every 6-bit value landed in place.
                EXPECT_EQ(form.alphabet == Alphabet::standard ? encode(out) : encode_url(out), text) << "byte " << c;
            }
        }
    }
}

TEST(Base64, DecodingIntoAReusedStringReplacesWhatItHeld) {
    // The starting contents are long enough to need their own buffer, so leftover or appended
    // output would show in the comparisons below.
    std::string out = "something long enough to live outside the string itself";
    ASSERT_TRUE(decode_into("aGk=", Alphabet::standard, out));
    EXPECT_EQ(out, "hi");
    ASSERT_TRUE(decode_into("", Alphabet::standard, out));
    EXPECT_EQ(out, "");
    ASSERT_TRUE(decode_into("_-8", Alphabet::url, out));
    EXPECT_EQ(out, "\xFF\xEF");
    // Three characters are not a multiple of four in the standard form, so this fails; out held
    // two bytes before and must now be empty.
    EXPECT_FALSE(decode_into("aGk", Alphabet::standard, out));
    EXPECT_EQ(out, "") << "a failed decode leaves nothing behind";
}

// In "Zm9=" the three characters carry 18 bits but two bytes use 16, and the last two bits are 01.
// In "Zh==" the last four of 12 bits are 0001. Length is judged before characters, so "Zg===" and
// "Zm9v\n" report length. A single URL character holds six bits, too few for a byte.
TEST(Base64, DecodingIsCanonical) {
    struct Row {
        const char* name;
        const char* text;
        bool url;
        const char* error;
    };
    const Row rows[] = {
        {"non-zero trailing bits, two bytes", "Zm9=", false, "invalid base64: non-zero trailing bits"},
        {"non-zero trailing bits, one byte", "Zh==", false, "invalid base64: non-zero trailing bits"},
        {"missing padding", "Zg", false, "invalid base64: length is not a multiple of 4"},
        {"surplus padding", "Zg===", false, "invalid base64: length is not a multiple of 4"},
        {"padding inside", "Zg==Zg==", false, "invalid base64: character at offset 2"},
        {"three padding characters", "Z===", false, "invalid base64: character at offset 1"},
        {"impossible length", "Zm9vY", false, "invalid base64: length is not a multiple of 4"},
        {"url alphabet in standard", "-_-_", false, "invalid base64: character at offset 0"},
        {"a stray character late in a long text", "AAAAAAAAAAAAAAAAAAAA*AAA", false, "invalid base64: character at offset 20"},
        {"whitespace", "Zm9v\n", false, "invalid base64: length is not a multiple of 4"},
        {"a byte outside ASCII", "Zm9\xC3", false, "invalid base64: character at offset 3"},
        {"padding in url form", "Zg==", true, "invalid base64: character at offset 2"},
        {"standard alphabet in url form", "+/+/", true, "invalid base64: character at offset 0"},
        {"non-zero trailing bits in url form", "Zh", true, "invalid base64: non-zero trailing bits"},
        {"non-zero trailing bits after three in url form", "Zm9", true, "invalid base64: non-zero trailing bits"},
        {"impossible length in url form", "Z", true, "invalid base64: impossible length"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto decoded = row.url ? decode_url(row.text) : decode(row.text);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().message(), row.error);
    }
}

}  // namespace
}  // namespace pnl::base64
