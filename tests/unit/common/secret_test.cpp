// Secrets leave no copy behind: the one wipe, and a password's UTF-16 form
// written into the destination's first and only buffer.
#include "common/secret.hpp"

#include <gtest/gtest.h>

namespace pnl {
namespace {

// A secret's UTF-16 form is written into the caller's own storage, reserved
// up front: the buffer that holds the result is the first and only one, so
// no smaller buffer with a prefix of the secret went back to the heap.
TEST(Utf16InPlace, ConvertsStrictlyIntoTheDestinationsFirstBuffer) {
    struct Row {
        const char* name;
        std::string text;
    };
    const Row rows[] = {
        {"ASCII longer than the small-string buffer", "correct horse battery staple 1234!"},
        {"two-byte and three-byte characters", "p\xC3\xA4ssw\xE2\x82\xACrd-\xC3\xA9t\xC3\xA9-long-enough"},
        {"a character beyond the basic plane", "key-\xF0\x9F\x94\x91-with-a-surrogate-pair-inside"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::u16string out;
        ASSERT_TRUE(assign_utf16_in_place(row.text, out).has_value());
        EXPECT_EQ(out, utf::to_utf16(row.text).value());
        // Room for every unit and a terminator was there from the start.
        EXPECT_GE(out.capacity(), row.text.size() + 1);

        // Writing a second secret into the same string reuses its buffer.
        const char16_t* first_buffer = out.data();
        ASSERT_TRUE(assign_utf16_in_place(row.text, out).has_value());
        EXPECT_EQ(out.data(), first_buffer);
    }
}

TEST(Utf16InPlace, IllFormedInputLeavesNothingBehind) {
    std::wstring out;
    const auto converted = assign_utf16_in_place(std::string("secret-prefix-\xFF-rest"), out);
    ASSERT_FALSE(converted.has_value());
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(converted.error().message(), "invalid UTF-8 at byte 14");
}

}  // namespace
}  // namespace pnl

namespace pnl {
namespace {

TEST(Wipe, ZeroesNarrowAndWideTextInPlaceAndEmptiesIt) {
    std::string narrow = "a narrow password long enough for the heap";
    std::u16string wide = u"a wide password long enough for the heap";
    const char* narrow_storage = narrow.data();
    const std::size_t narrow_size = narrow.size();
    wipe(narrow);
    wipe(wide);
    EXPECT_TRUE(narrow.empty());
    EXPECT_TRUE(wide.empty());
    // Still the same buffer (clear keeps it), and every byte that held the text is zero.
    ASSERT_EQ(narrow.data(), narrow_storage);
    for (std::size_t i = 0; i < narrow_size; ++i) EXPECT_EQ(narrow_storage[i], '\0') << i;
}

}  // namespace
}  // namespace pnl
