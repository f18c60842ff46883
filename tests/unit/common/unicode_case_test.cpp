/*
 * Checks to_lowercase on whole UTF-8 strings, row by row. The rows cover ASCII paths, Latin and
 * Cyrillic letters, a capital whose lowercase takes two code points, and Greek capital sigma,
 * whose lowercase depends on whether a letter follows it. They also cover a four-byte letter and
 * ill-formed bytes, which are copied unchanged while the letters around them still fold.
 */
#include "common/unicode_case.hpp"

#include <gtest/gtest.h>

namespace pnl {
namespace {

TEST(UnicodeLowercase, WholeTextLikeTheStandardLibrary) {
    struct Row {
        const char* name;
        std::string in;
        std::string out;
    };
    const Row rows[] = {
        {"ascii path", "C:\\Program Files\\App", "c:\\program files\\app"},
        {"latin-1", "\xC3\x85NGSTR\xC3\x96M", "\xC3\xA5ngstr\xC3\xB6m"},             // ÅNGSTRÖM
        {"cyrillic", "\xD0\x9F\xD0\xA0\xD0\x9E", "\xD0\xBF\xD1\x80\xD0\xBE"},          // ПРО
        {"dotted capital I grows", "\xC4\xB0", "i\xCC\x87"},                              // İ -> i̇
        {"sigma at word end", "\xCE\x91\xCE\xA3", "\xCE\xB1\xCF\x82"},                  // ΑΣ -> ας
        {"sigma inside word", "\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                  // ΣΑ -> σα
        {"sigma alone", "\xCE\xA3", "\xCF\x83"},                                          // Σ -> σ
        {"sigma before a backslash", "\xCE\x91\xCE\xA3\\x", "\xCE\xB1\xCF\x82\\x"},     // ΑΣ\x
        {"sharp s unchanged", "\xC3\x9F", "\xC3\x9F"},
        {"supplementary plane", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                  // 𐐀 -> 𐐨
        {"ill-formed bytes pass through", "A\xFF" "B", "a\xFF" "b"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The comparison is byte for byte, so each expected output fixes the exact encoding and
        // length of the result.
        EXPECT_EQ(to_lowercase(row.in), row.out);
    }
}

}  // namespace
}  // namespace pnl
