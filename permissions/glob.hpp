// A glob matcher of our own. `*` and `?` never match a separator; a `**`
// segment spans any number of segments (`a/**/b` matches `a/b` and
// `a/x/y/b`, a trailing `**` matches everything below); `[...]` classes with
// ranges and `!` or `^` negation, an unclosed `[` being a literal; backslash
// escapes where enabled; optional case-insensitive matching. `/` is the only
// separator: callers turn Windows text into that form first.
//
// Braces are alternation: `*.{pem,key}` is `*.pem` or `*.key`. Groups nest,
// an alternative may be empty (`a{,b}`), and a comma outside every group is
// an ordinary character. Inside a class braces and commas are ordinary
// (`[{]` is how a literal brace is written where escapes are off); with
// escapes on, `\{`, `\}` and `\,` are literal too. Everything else about
// braces is refused rather than guessed at, because these patterns deny
// reads and a pattern read differently from what its author meant leaves
// files readable:
// - an unclosed `{` or an unmatched `}`;
// - a group without a comma (`{abc}`), which some tools read as the literal
//   text `{abc}` (a folder named by a GUID, say) and others as `abc`;
// - nesting deeper than kMaxGlobBraceDepth;
// - more than kMaxGlobAlternatives patterns, or more than
//   kMaxGlobExpansionBytes of pattern text, once the groups are expanded
//   (`{a,b}{a,b}...` doubles with every group).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace pnl::permissions {

inline constexpr std::size_t kMaxGlobBraceDepth = 8;
inline constexpr std::size_t kMaxGlobAlternatives = 256;
inline constexpr std::size_t kMaxGlobExpansionBytes = 1024 * 1024;

struct GlobOptions {
    bool backslash_escape = true;
    bool case_insensitive = false;
};

// The brace-free patterns a pattern stands for, in order (a pattern without
// groups stands for itself); an error for the cases refused above.
[[nodiscard]] Result<std::vector<std::string>> expand_glob_braces(std::string_view pattern, GlobOptions options);

class GlobMatcher {
public:
    [[nodiscard]] static Result<GlobMatcher> compile(std::string_view pattern, GlobOptions options);
    [[nodiscard]] bool matches(std::string_view text) const;
    // Whether the pattern could match a path inside the folder `dir` (text
    // ending with `/`, such as `C:/`) in one of two ways: a direct child of
    // the folder (`dir` followed by one name), or anything whose child of
    // the folder is chosen by a wildcard (`C:/*/**`, `C:/**/*.pem`), so that
    // every child may be touched. A pattern that only names fixed children
    // below them (`C:/Users/**`) does neither. Decided over every possible
    // name, not by trying names.
    [[nodiscard]] bool could_match_children_of(std::string_view dir) const;
    [[nodiscard]] const std::string& pattern() const { return pattern_; }

private:
    struct Token {
        enum class Kind { literal, any_char, star, klass, deep_dirs, everything };
        Kind kind = Kind::literal;
        char32_t ch = 0;
        bool negated = false;
        std::vector<std::pair<char32_t, char32_t>> ranges;
    };
    using Tokens = std::vector<Token>;
    static Result<Tokens> tokenize(std::string_view pattern, GlobOptions options);
    static bool matches_tokens(const Tokens& tokens, const std::u32string& text);
    static bool children_reachable(const Tokens& tokens, const std::u32string& dir);

    std::string pattern_;
    GlobOptions options_;
    // One token list per brace-free alternative.
    std::vector<Tokens> alternatives_;
};

}  // namespace pnl::permissions
