/*
 * Tests GlobMatcher under two option sets. One is POSIX-style, with backslash escapes and exact
 * case; the other is Windows-style, with no escapes and with case folded. The cases cover `*`, `?`
 * and classes within one segment, `**` across segments, brace alternation with its refusal rules
 * and expansion bounds, and the could_match_children_of query over a folder. They also cover
 * Unicode case folding of sigma, and patterns built to exhaust time or stack. Each row compiles a
 * pattern and checks one text against it.
 */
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
    // `*` and `?` do not cross `/`, while `**` as a whole segment matches zero or more segments;
    // inside a segment, as in `a**b`, it stays within that segment. Classes take `!` or `^` for
    // negation and do not match `/`. A `]` first in a class is literal, and an unclosed `[` is
    // taken as text.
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
    // A trailing backslash escapes nothing, so it is refused when escapes are on but is an
    // ordinary character when they are off.
    EXPECT_FALSE(GlobMatcher::compile("abc\\", posix).has_value());
    EXPECT_TRUE(GlobMatcher::compile("abc\\", windows).has_value());
}

TEST(Glob, BraceAlternation) {
    const GlobOptions posix{.backslash_escape = true, .case_insensitive = false};
    const GlobOptions windows{.backslash_escape = false, .case_insensitive = true};
    struct Row {
        const char* name;
        const char* pattern;
        const char* text;
        GlobOptions options;
        bool expected;
    };
    // Braces expand to one pattern per alternative, and nesting multiplies the count. An empty
    // alternative matches nothing at that spot, and a comma outside braces or inside a class is
    // literal. `*` and `**` inside an alternative keep their usual segment rules.
    const Row rows[] = {
        {"first alternative", "**/*.{pem,key}", "keys/a.pem", posix, true},
        {"second alternative", "**/*.{pem,key}", "a.key", posix, true},
        {"braces are no longer literal", "**/*.{pem,key}", "a.{pem,key}", posix, false},
        {"neither alternative", "**/*.{pem,key}", "a.txt", posix, false},
        {"nested outer", "a{b,c{d,e}}f", "abf", posix, true},
        {"nested inner", "a{b,c{d,e}}f", "acef", posix, true},
        {"nested needs an inner alternative", "a{b,c{d,e}}f", "acf", posix, false},
        {"empty alternative", "a{,b}c", "ac", posix, true},
        {"empty alternative, other one", "a{,b}c", "abc", posix, true},
        {"comma outside braces is a character", "a,b", "a,b", posix, true},
        {"comma after a group", "{a,b},c", "b,c", posix, true},
        {"escaped braces are literal", "\\{a,b\\}", "{a,b}", posix, true},
        {"escaped braces do not alternate", "\\{a,b\\}", "a", posix, false},
        {"escaped comma inside a group", "{a\\,b,c}", "a,b", posix, true},
        {"escaped comma does not split", "{a\\,b,c}", "b", posix, false},
        {"braces in a class are characters", "x[{,}]", "x,", posix, true},
        {"literal braces on Windows", "C:/[{]guid[}]/*", "c:/{GUID}/a", windows, true},
        {"star in an alternative stays in its segment", "{*,x}", "a/b", posix, false},
        {"separator inside an alternative", "{a/b,c}/d", "a/b/d", posix, true},
        {"deep directories inside an alternative", "a/{**/x,y}", "a/p/q/x", posix, true},
        {"deep directories inside an alternative, other one", "a/{**/x,y}", "a/y", posix, true},
        {"case folded on Windows", "C:/{Users,x}/*.PEM", "c:/USERS/a.pem", windows, true},
        {"case kept on POSIX", "/{Users,x}/a", "/users/a", posix, false},
        {"class after a group", "{a,b}[0-9]", "b7", posix, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto m = GlobMatcher::compile(row.pattern, row.options);
        ASSERT_TRUE(m.has_value()) << m.error().message();
        EXPECT_EQ(m->matches(row.text), row.expected);
    }
}

TEST(Glob, BracesThatCannotBeReadAreRefused) {
    const GlobOptions posix{.backslash_escape = true, .case_insensitive = false};
    const GlobOptions windows{.backslash_escape = false, .case_insensitive = true};
    auto repeat = [](std::string_view s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    std::string nested_ok = "x";
    std::string nested_deep = "x";
    // nested_ok nests exactly kMaxGlobBraceDepth groups and nested_deep nests one more, so
    // reaching the depth limit is still accepted.
    for (std::size_t i = 0; i < kMaxGlobBraceDepth; ++i) nested_ok = "{" + nested_ok + ",y}";
    for (std::size_t i = 0; i <= kMaxGlobBraceDepth; ++i) nested_deep = "{" + nested_deep + ",y}";
    // Each half is 600 KiB: expanding braces over these bytes exceeds the size bound, but the same
    // bytes without braces do not.
    const std::string half(600 * 1024, 'a');
    std::string many_alternatives = "{";
    // kMaxGlobAlternatives copies of `a,` followed by a final `a` give one alternative more than
    // kMaxGlobAlternatives.
    many_alternatives += repeat("a,", static_cast<int>(kMaxGlobAlternatives));
    many_alternatives += "a}";
    struct Row {
        std::string name;
        std::string pattern;
        GlobOptions options;
        bool refused;
    };
    // A group needs at least one comma, every close brace needs a matching open brace, and a `}`
    // inside a class does not close a group. Eight `{a,b}` groups give 2^8 = 256 patterns and are
    // accepted; nine give 512 and are refused.
    const Row rows[] = {
        {"unclosed", "a{b,c", posix, true},
        {"unclosed inner", "{a,{b,c}", posix, true},
        {"unmatched close", "a}b", posix, true},
        {"unmatched close on Windows", "C:/x}/*", windows, true},
        {"group without a comma", "C:/{guid}/*", windows, true},
        {"empty group", "a{}b", posix, true},
        {"inner group without a comma", "{a,{b}}", posix, true},
        {"close brace inside a class leaves the group open", "{a,[b}]", posix, true},
        {"escaped open leaves a close unmatched", "\\{a,b}", posix, true},
        {"escapes off: a backslash does not hide a brace", "\\{a,b}", windows, false},
        {"deepest nesting allowed", nested_ok, posix, false},
        {"nesting too deep", nested_deep, posix, true},
        {"as many patterns as allowed", repeat("{a,b}", 8), posix, false},
        {"too many patterns", repeat("{a,b}", 9), posix, true},
        {"too many alternatives in one group", many_alternatives, posix, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto m = GlobMatcher::compile(row.pattern, row.options);
        EXPECT_EQ(!m.has_value(), row.refused);
    }
    // The size bound is on what braces multiply, not on a long pattern.
    EXPECT_FALSE(expand_glob_braces("{" + half + "," + half + "}", posix).has_value());
    // Two groups make four copies of the long tail.
    EXPECT_FALSE(expand_glob_braces("{a,b}{a,b}" + half, posix).has_value());
    EXPECT_TRUE(expand_glob_braces(half + half, posix).has_value());
    // Alternatives expand left to right, with nested ones in place: x{a,b{c,d}}y{1,2} gives 3 × 2
    // = 6 patterns.
    auto expanded = expand_glob_braces("x{a,b{c,d}}y{1,2}", posix);
    ASSERT_TRUE(expanded.has_value());
    EXPECT_EQ(*expanded, (std::vector<std::string>{"xay1", "xay2", "xbcy1", "xbcy2", "xbdy1", "xbdy2"}));
}

TEST(Glob, WhatCouldMatchTheChildrenOfAFolder) {
    const GlobOptions posix{.backslash_escape = true, .case_insensitive = false};
    const GlobOptions windows{.backslash_escape = false, .case_insensitive = true};
    struct Row {
        const char* name;
        const char* pattern;
        const char* dir;
        GlobOptions options;
        bool expected;
    };
    const Row rows[] = {
        {"every child", "C:/*", "C:/", windows, true},
        {"every child with a name", "C:/?*", "C:/", windows, true},
        {"every child through braces", "C:/{*,x}", "C:/", windows, true},
        {"children by class", "C:/[a-z]*", "C:/", windows, true},
        {"everything below every child", "C:/*/**", "C:/", windows, true},
        {"one name below every child", "C:/*/secret", "C:/", windows, true},
        {"children picked by part of a name", "C:/U*/x", "C:/", windows, true},
        {"files anywhere on the drive", "C:/**/*.pem", "C:/", windows, true},
        {"unanchored deep pattern", "**/*.pem", "C:/", windows, true},
        {"one named child", "C:/pagefile.sys", "C:/", windows, true},
        {"one named child, other case", "c:/PAGEFILE.SYS", "C:/", windows, true},
        {"below fixed children", "C:/{Users,ProgramData}/**", "C:/", windows, false},
        {"below one fixed child", "C:/Users/*/secret", "C:/", windows, false},
        {"another drive", "D:/*", "C:/", windows, false},
        {"the drive itself only", "C:/", "C:/", windows, false},
        {"a class that takes no name character", "C:/[/]", "C:/", windows, false},
        {"every child of a share", "//srv/share/*", "//srv/share/", windows, true},
        {"another share", "//srv/other/*", "//srv/share/", windows, false},
        {"dir given without its separator", "C:/*", "C:", windows, true},
        {"POSIX root children", "/*", "/", posix, true},
        {"POSIX below a wildcard child", "/*/.ssh/**", "/", posix, true},
        {"POSIX fixed child", "/home/**", "/", posix, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto m = GlobMatcher::compile(row.pattern, row.options);
        ASSERT_TRUE(m.has_value()) << m.error().message();
        // A dir given without its trailing separator is treated the same as one with it.
        EXPECT_EQ(m->could_match_children_of(row.dir), row.expected);
    }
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
    // Medial and final sigma count as different characters when case is kept.
    EXPECT_FALSE(exact->matches("aς"));
}

TEST(Glob, HostilePatternsStayBounded) {
    // Backtracking would take exponential time here.
    auto stars = GlobMatcher::compile("a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", {});
    ASSERT_TRUE(stars.has_value());
    // 200 `a` characters never end in `b`, so the match must fail, and the test relies on it
    // returning promptly.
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
