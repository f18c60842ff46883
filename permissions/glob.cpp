#include "permissions/glob.hpp"

#include <algorithm>

#include "common/unicode_case.hpp"
#include "common/utf.hpp"

namespace pnl::permissions {
namespace {

// Code points of UTF-8 text; an ill-formed byte stands for itself, so that
// such text still matches itself.
std::u32string code_points(std::string_view text) {
    std::u32string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t before = pos;
        if (auto cp = utf::decode_utf8(text, pos)) {
            out += *cp;
        } else {
            out += static_cast<char32_t>(0xDC00 + static_cast<unsigned char>(text[before]));
            pos = before + 1;
        }
    }
    return out;
}

// The code points compared when matching. Case-insensitive matching lowers
// both sides, but lowering is context-sensitive for one letter: a capital
// sigma becomes a final sigma at the end of a word and a medial one elsewhere,
// so the same name could lower differently in a pattern (`AΣ/x`, where it
// ends a word) and a path (`aσ/x`). Windows names both the same file, so both
// sigmas compare as the medial one; otherwise a deny glob could miss it.
std::u32string comparable(std::string_view text, bool case_insensitive) {
    if (!case_insensitive) return code_points(text);
    std::u32string out = code_points(to_lowercase(text));
    std::replace(out.begin(), out.end(), U'\u03C2', U'\u03C3');
    return out;
}

}  // namespace

Result<GlobMatcher> GlobMatcher::compile(std::string_view pattern, GlobOptions options) {
    GlobMatcher m;
    m.pattern_ = std::string(pattern);
    m.options_ = options;
    const std::u32string p = comparable(pattern, options.case_insensitive);
    using K = Token::Kind;
    std::size_t i = 0;
    bool segment_start = true;
    while (i < p.size()) {
        const char32_t c = p[i];
        // A `**` that is a whole segment spans segments.
        if (segment_start && c == U'*' && i + 1 < p.size() && p[i + 1] == U'*' && (i + 2 == p.size() || p[i + 2] == U'/')) {
            if (i + 2 == p.size()) {
                m.tokens_.push_back({K::everything});
                i += 2;
            } else {
                m.tokens_.push_back({K::deep_dirs});
                i += 3;  // the separator after it is part of the token
            }
            segment_start = true;
            continue;
        }
        segment_start = false;
        if (c == U'\\' && options.backslash_escape) {
            if (i + 1 >= p.size()) return fail("dangling escape at the end of the pattern");
            m.tokens_.push_back({K::literal, p[i + 1]});
            i += 2;
            continue;
        }
        if (c == U'*') {
            while (i < p.size() && p[i] == U'*') ++i;  // `**` inside a segment is `*`
            m.tokens_.push_back({K::star});
            continue;
        }
        if (c == U'?') {
            m.tokens_.push_back({K::any_char});
            ++i;
            continue;
        }
        if (c == U'[') {
            std::size_t j = i + 1;
            Token t{K::klass};
            if (j < p.size() && (p[j] == U'!' || p[j] == U'^')) {
                t.negated = true;
                ++j;
            }
            bool first = true;
            bool closed = false;
            while (j < p.size()) {
                if (p[j] == U']' && !first) {
                    closed = true;
                    break;
                }
                char32_t lo = p[j];
                if (lo == U'\\' && options.backslash_escape && j + 1 < p.size()) lo = p[++j];
                char32_t hi = lo;
                if (j + 2 < p.size() && p[j + 1] == U'-' && p[j + 2] != U']') {
                    hi = p[j + 2];
                    j += 2;
                }
                t.ranges.emplace_back(lo, hi);
                ++j;
                first = false;
            }
            if (closed) {
                m.tokens_.push_back(std::move(t));
                i = j + 1;
                continue;
            }
            // An unclosed class is a literal `[`.
        }
        m.tokens_.push_back({K::literal, c});
        segment_start = c == U'/';
        ++i;
    }
    return m;
}

bool GlobMatcher::matches(std::string_view text_utf8) const {
    const std::u32string s = comparable(text_utf8, options_.case_insensitive);
    const std::size_t len = s.size();
    // Bottom-up over the tokens: next[k] says whether the tokens after the
    // current one match the text from position k. Two rows of the text's
    // length, no recursion: time is tokens x text whatever the pattern, and
    // a long pattern cannot exhaust the stack.
    std::vector<char> next(len + 1, 0), cur(len + 1, 0);
    next[len] = 1;
    using K = Token::Kind;
    for (std::size_t t = tokens_.size(); t-- > 0;) {
        const Token& tok = tokens_[t];
        cur[len] = 0;
        switch (tok.kind) {
            case K::literal:
                for (std::size_t k = 0; k < len; ++k) cur[k] = s[k] == tok.ch && next[k + 1];
                break;
            case K::any_char:
                for (std::size_t k = 0; k < len; ++k) cur[k] = s[k] != U'/' && next[k + 1];
                break;
            case K::klass:
                for (std::size_t k = 0; k < len; ++k) {
                    bool in = false;
                    for (auto [lo, hi] : tok.ranges) in = in || (s[k] >= lo && s[k] <= hi);
                    cur[k] = s[k] != U'/' && in != tok.negated && next[k + 1];
                }
                break;
            case K::star:
                // Any run without a separator, then the rest.
                cur[len] = next[len];
                for (std::size_t k = len; k-- > 0;) cur[k] = next[k] || (s[k] != U'/' && cur[k + 1]);
                break;
            case K::deep_dirs: {
                // Nothing, or any run ending with a separator, then the rest.
                char after = 0;
                cur[len] = next[len];
                for (std::size_t k = len; k-- > 0;) {
                    after = after || (s[k] == U'/' && next[k + 1]);
                    cur[k] = next[k] || after;
                }
                break;
            }
            case K::everything:
                std::fill(cur.begin(), cur.end(), 1);
                break;
        }
        std::swap(cur, next);
    }
    return next[0] != 0;
}

}  // namespace pnl::permissions
