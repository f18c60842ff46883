// A glob matcher of our own. `*` and `?` never match a separator; a `**`
// segment spans any number of segments (`a/**/b` matches `a/b` and
// `a/x/y/b`, a trailing `**` matches everything below); `[...]` classes with
// ranges and `!` or `^` negation, an unclosed `[` being a literal; backslash
// escapes where enabled; optional case-insensitive matching. `/` is the only
// separator: callers turn Windows text into that form first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace pnl::permissions {

struct GlobOptions {
    bool backslash_escape = true;
    bool case_insensitive = false;
};

class GlobMatcher {
public:
    [[nodiscard]] static Result<GlobMatcher> compile(std::string_view pattern, GlobOptions options);
    [[nodiscard]] bool matches(std::string_view text) const;
    [[nodiscard]] const std::string& pattern() const { return pattern_; }

private:
    struct Token {
        enum class Kind { literal, any_char, star, klass, deep_dirs, everything };
        Kind kind = Kind::literal;
        char32_t ch = 0;
        bool negated = false;
        std::vector<std::pair<char32_t, char32_t>> ranges;
    };
    std::string pattern_;
    GlobOptions options_;
    std::vector<Token> tokens_;
};

}  // namespace pnl::permissions
