#include "permissions/glob.hpp"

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

}  // namespace

Result<GlobMatcher> GlobMatcher::compile(std::string_view pattern, GlobOptions options) {
    GlobMatcher m;
    m.pattern_ = std::string(pattern);
    m.options_ = options;
    const std::u32string p = code_points(options.case_insensitive ? to_lowercase(pattern) : std::string(pattern));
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
    const std::u32string s = code_points(options_.case_insensitive ? to_lowercase(text_utf8) : std::string(text_utf8));
    const std::size_t n = tokens_.size(), len = s.size();
    // memo[t][k]: 0 unknown, 1 no, 2 yes. Bounded by tokens x text, so no
    // pattern can make matching exponential.
    std::vector<unsigned char> memo((n + 1) * (len + 1), 0);
    using K = Token::Kind;
    auto match = [&](auto&& self, std::size_t t, std::size_t k) -> bool {
        unsigned char& slot = memo[t * (len + 1) + k];
        if (slot != 0) return slot == 2;
        bool ok = false;
        if (t == n) {
            ok = k == len;
        } else {
            const Token& tok = tokens_[t];
            switch (tok.kind) {
                case K::literal: ok = k < len && s[k] == tok.ch && self(self, t + 1, k + 1); break;
                case K::any_char: ok = k < len && s[k] != U'/' && self(self, t + 1, k + 1); break;
                case K::klass:
                    if (k < len && s[k] != U'/') {
                        bool in = false;
                        for (auto [lo, hi] : tok.ranges) in = in || (s[k] >= lo && s[k] <= hi);
                        ok = in != tok.negated && self(self, t + 1, k + 1);
                    }
                    break;
                case K::star:
                    for (std::size_t e = k;; ++e) {
                        if (self(self, t + 1, e)) {
                            ok = true;
                            break;
                        }
                        if (e >= len || s[e] == U'/') break;
                    }
                    break;
                case K::deep_dirs:
                    // Zero segments, or any run that ends with a separator.
                    ok = self(self, t + 1, k);
                    for (std::size_t e = k; !ok && e < len; ++e) {
                        if (s[e] == U'/') ok = self(self, t + 1, e + 1);
                    }
                    break;
                case K::everything: ok = true; break;
            }
        }
        slot = ok ? 2 : 1;
        return ok;
    };
    return match(match, 0, 0);
}

}  // namespace pnl::permissions
