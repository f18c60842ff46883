/*
 * Tests the UTF-8 and UTF-16 converters. A string with characters of one to four UTF-8 bytes must
 * survive the round trip, and six kinds of ill-formed UTF-8 must be refused by both valid_utf8 and
 * to_utf16. An unpaired surrogate fails strict to_utf8 but becomes a replacement character in
 * to_utf8_lossy.
 */
#include "common/utf.hpp"

#include <gtest/gtest.h>

namespace pnl::utf {
namespace {

TEST(Utf, ConvertsAllPlanes) {
    const std::string text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9D\x84\x9E";  // a é 中 𝄞
    const auto wide = to_utf16(text);
    ASSERT_TRUE(wide.has_value());
    // The four-byte character becomes a surrogate pair, so four characters give five UTF-16 units.
    EXPECT_EQ(*wide, (std::u16string{u'a', 0x00E9, 0x4E2D, 0xD834, 0xDD1E}));
    EXPECT_EQ(*to_utf8(*wide), text);
}

TEST(Utf, RefusesIllFormedUtf8) {
    const std::pair<const char*, std::string> rows[] = {
        {"overlong slash", "\xC0\xAF"},
        {"encoded surrogate", "\xED\xA0\x80"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80"},
        {"lone continuation", "\x80"},
        {"truncated", "\xE4\xB8"},
        {"invalid lead", "\xFF"},
    };
    for (const auto& [name, bytes] : rows) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(valid_utf8(bytes));
        EXPECT_FALSE(to_utf16(bytes).has_value());
    }
}

TEST(Utf, UnpairedSurrogatesAreErrorsOrReplaced) {
    const std::u16string lone_high{u'a', 0xD800, u'b'};
    const std::u16string lone_low{0xDC00};
    EXPECT_FALSE(to_utf8(lone_high).has_value());
    EXPECT_EQ(to_utf8_lossy(lone_high), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(to_utf8_lossy(lone_low), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace pnl::utf
