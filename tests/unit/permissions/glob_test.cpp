#include "permissions/glob.hpp"

#include <gtest/gtest.h>

namespace pnl::permissions {
namespace {

TEST(Glob, Semantics) {
    const GlobOptions posix{.backslash_escape = true, .case_insensitive = false};
    const GlobOptions windows{.backslash_escape = false, .case_insensitive = true};
    struct Row {
        const char* pattern;
        const char* text;
        GlobOptions options;
        bool expected;
    };
    const Row rows[] = {
        {"*.pem", "a.pem", posix, true},
        {"*.pem", "d/a.pem", posix, false},
        {"a/*/c", "a/b/c", posix, true},
        {"a/*/c", "a/b/x/c", posix, false},
        {"a?c", "abc", posix, true},
        {"a?c", "a/c", posix, false},
        {"a/**/c", "a/c", posix, true},
        {"a/**/c", "a/x/y/c", posix, true},
        {"a/**/c", "a/xc", posix, false},
        {"**/*.env", ".env", posix, true},
        {"**/*.env", "deep/er/x.env", posix, true},
        {"/home/**", "/home/a/b", posix, true},
        {"/home/**", "/homes/a", posix, false},
        {"a**b", "axxb", posix, true},
        {"a**b", "ax/xb", posix, false},
        {"[abc]x", "bx", posix, true},
        {"[!abc]x", "bx", posix, false},
        {"[^a-c]x", "dx", posix, true},
        {"[a-c]", "/", posix, false},
        {"[]]", "]", posix, true},
        {"[ab", "[ab", posix, true},
        {"\\*x", "*x", posix, true},
        {"\\*x", "ax", posix, false},
        {"C:/Users/me/**/*.pem", "c:/users/ME/KEYS/a.PEM", windows, true},
        {"*.PEM", "A.pem", posix, false},
        {"C:/x/*", "C:/x/ÄB", windows, true},
        {"C:/x/ä*", "C:/x/ÄB", windows, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.pattern) + " ~ " + row.text);
        auto m = GlobMatcher::compile(row.pattern, row.options);
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->matches(row.text), row.expected);
    }
    EXPECT_FALSE(GlobMatcher::compile("abc\\", posix).has_value());
    EXPECT_TRUE(GlobMatcher::compile("abc\\", windows).has_value());
}

// Lowering turns a capital sigma into a final sigma at the end of a word and
// a medial one elsewhere; Windows treats all three as one letter. A pattern
// and a path that spell a name with different sigmas, or with the sigma in a
// different position within a word, must still match.
TEST(Glob, CaseInsensitiveSigmaIgnoresPosition) {
    const GlobOptions windows{.backslash_escape = false, .case_insensitive = true};
    struct Row {
        const char* name;
        const char* pattern;
        const char* text;
        bool expected;
    };
    const Row rows[] = {
        {"capital at word end vs medial", "C:/AΣ/**", "C:/aσ/key.pem", true},
        {"medial vs capital at word end", "C:/aσ/**", "C:/AΣ/key.pem", true},
        {"final vs capital", "C:/aς/*", "C:/AΣ/x", true},
        {"star before a sigma", "*σ", "AΣ", true},
        {"same spelling, other case", "dΣ", "DΣ", true},
        {"other letters still differ", "C:/aσ/*", "C:/aτ/x", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto m = GlobMatcher::compile(row.pattern, windows);
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->matches(row.text), row.expected);
    }
    // Case-sensitive matching keeps the letters apart.
    auto exact = GlobMatcher::compile("aσ", {.backslash_escape = true, .case_insensitive = false});
    ASSERT_TRUE(exact.has_value());
    EXPECT_FALSE(exact->matches("aς"));
}

TEST(Glob, HostilePatternsStayBounded) {
    // Backtracking would take exponential time here.
    auto stars = GlobMatcher::compile("a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", {});
    ASSERT_TRUE(stars.has_value());
    EXPECT_FALSE(stars->matches(std::string(200, 'a')));
    // A recursive matcher would run out of stack on this many segments.
    std::string deep;
    for (int i = 0; i < 200000; ++i) deep += "**/";
    deep += "x";
    auto many = GlobMatcher::compile(deep, {});
    ASSERT_TRUE(many.has_value());
    EXPECT_TRUE(many->matches("a/b/x"));
    EXPECT_FALSE(many->matches("a/b/y"));
}

}  // namespace
}  // namespace pnl::permissions
