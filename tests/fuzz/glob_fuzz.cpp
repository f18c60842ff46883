// Glob matching. The first byte picks the options; the rest is a pattern and,
// after the first line feed, a path. Compiling and matching never crash; a
// wildcard never crosses a separator; an escaped or metacharacter-free
// pattern matches its own text; and for plain ASCII patterns of `*`, `?`,
// `**` and literals the matcher agrees with a slow reference written from the
// rules, so that a deny glob matches exactly what it says.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "permissions/glob.hpp"

namespace {

using namespace pnl;
using namespace pnl::permissions;

bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// The rules for literals, `?`, `*` and `**`, read literally, with memoised
// recursion; for short ASCII text without classes, braces or escapes only.
class ReferenceMatcher {
public:
    ReferenceMatcher(std::string_view pattern, std::string_view text)
        : p_(pattern), s_(text), memo_((pattern.size() + 1) * (text.size() + 1), -1) {}
    bool matches() { return at(0, 0); }

private:
    bool at(std::size_t pi, std::size_t si) {
        signed char& m = memo_[pi * (s_.size() + 1) + si];
        if (m < 0) m = compute(pi, si) ? 1 : 0;
        return m == 1;
    }
    bool compute(std::size_t pi, std::size_t si) {
        if (pi == p_.size()) return si == s_.size();
        const bool segment_start = pi == 0 || p_[pi - 1] == '/';
        if (segment_start && p_.substr(pi, 2) == "**") {
            if (pi + 2 == p_.size()) return true;  // a trailing `**`: everything below
            if (p_[pi + 2] == '/') {               // `**/`: no segments, or any whole segments
                if (at(pi + 3, si)) return true;
                for (std::size_t j = si; j < s_.size(); ++j) {
                    if (s_[j] == '/' && at(pi + 3, j + 1)) return true;
                }
                return false;
            }
        }
        if (p_[pi] == '*') {
            std::size_t next = pi;
            while (next < p_.size() && p_[next] == '*') ++next;
            for (std::size_t k = si;; ++k) {
                if (at(next, k)) return true;
                if (k == s_.size() || s_[k] == '/') return false;
            }
        }
        if (si == s_.size()) return false;
        if (p_[pi] == '?') return s_[si] != '/' && at(pi + 1, si + 1);
        return p_[pi] == s_[si] && at(pi + 1, si + 1);
    }

    std::string_view p_;
    std::string_view s_;
    std::vector<signed char> memo_;
};

// Braces too: they are alternation, and a lone `}` is refused as unbalanced.
bool has_meta(std::string_view text) { return text.find_first_of("*?[{}\\") != std::string_view::npos; }

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

void check_pattern(std::string_view pattern, std::string_view path, GlobOptions options) {
    auto matcher = GlobMatcher::compile(pattern, options);
    if (!matcher) return;
    const bool matched = matcher->matches(path);
    (void)matcher->matches(pattern);

    // Without a separator in the pattern nothing but a whole `**` can reach
    // past one segment.
    if (matched && pattern.find('/') == std::string_view::npos && pattern != "**") {
        FUZZ_CHECK(path.find('/') == std::string_view::npos);
    }
    if (!options.case_insensitive && is_ascii(pattern) && is_ascii(path) && pattern.size() <= 64 && path.size() <= 64 &&
        pattern.find_first_of("[{\\") == std::string_view::npos) {
        FUZZ_CHECK(matched == ReferenceMatcher(pattern, path).matches());
    }
}

// A pattern that says the path literally matches the path and nothing longer.
void check_literal(std::string_view path, GlobOptions options) {
    std::string pattern;
    if (options.backslash_escape) {
        for (char c : path) {
            // Escape each character, not each byte: a backslash before a
            // continuation byte would split a character.
            if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) pattern += '\\';
            pattern += c;
        }
    } else {
        if (has_meta(path)) return;
        pattern = std::string(path);
    }
    auto matcher = GlobMatcher::compile(pattern, options);
    FUZZ_CHECK(matcher.has_value());
    FUZZ_CHECK(matcher->matches(path));
    FUZZ_CHECK(!matcher->matches(std::string(path) + "x"));
    if (options.case_insensitive && is_ascii(path)) FUZZ_CHECK(matcher->matches(ascii_upper(path)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const GlobOptions options{.backslash_escape = (data[0] & 1) != 0, .case_insensitive = (data[0] & 2) != 0};
    const std::string_view input = fuzz::as_text(data + 1, size - 1);
    const std::size_t cut = input.find('\n');
    const std::string_view pattern = input.substr(0, cut);
    const std::string_view path = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
    check_pattern(pattern, path, options);
    check_literal(path, options);
    return 0;
}
