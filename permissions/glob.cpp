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


// The length of the class that opens at p[i] (a `[`), or 0 when it is never
// closed and the `[` is a literal. The same reading as the tokenizer's, on
// bytes: every character that decides it (`[`, `]`, `!`, `^`, `-`, `\`) is
// ASCII, and a byte of a longer UTF-8 sequence is never one of them.
std::size_t class_length(std::string_view p, std::size_t i, GlobOptions options) {
    std::size_t j = i + 1;
    if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
    bool first = true;
    while (j < p.size()) {
        if (p[j] == ']' && !first) return j + 1 - i;
        if (p[j] == '\\' && options.backslash_escape && j + 1 < p.size()) ++j;
        if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') j += 2;
        ++j;
        first = false;
    }
    return 0;
}

// Brace expansion by recursive descent: a sequence runs until the end of the
// pattern or, inside a group, until a `,` or `}` of that group. The depth
// bound keeps the recursion shallow; the size bounds are checked before any
// product is built, so a refused pattern costs no memory.
class BraceExpander {
public:
    BraceExpander(std::string_view pattern, GlobOptions options) : p_(pattern), options_(options) {}

    Result<std::vector<std::string>> run() {
        std::size_t i = 0;
        TRY_ASSIGN(auto out, sequence(i, 0));
        return out;
    }

private:
    static std::size_t total_bytes(const std::vector<std::string>& v) {
        std::size_t n = 0;
        for (const auto& s : v) n += s.size();
        return n;
    }

    Result<void> check(std::size_t count, std::size_t bytes) const {
        if (count > kMaxGlobAlternatives) {
            return fail("braces expand to more than " + std::to_string(kMaxGlobAlternatives) + " patterns");
        }
        if (bytes > kMaxGlobExpansionBytes) {
            return fail("braces expand to more than " + std::to_string(kMaxGlobExpansionBytes) + " bytes of patterns");
        }
        return {};
    }

    // Appends `text` to every pattern so far.
    Result<void> append(std::vector<std::string>& acc, std::string& text) const {
        if (text.empty()) return {};
        // A single pattern only grows by the pattern's own text.
        if (acc.size() > 1) TRY(check(acc.size(), total_bytes(acc) + acc.size() * text.size()));
        for (auto& a : acc) a += text;
        text.clear();
        return {};
    }

    Result<std::vector<std::string>> sequence(std::size_t& i, std::size_t depth) {
        std::vector<std::string> acc{std::string()};
        std::string literal;
        while (i < p_.size()) {
            const char c = p_[i];
            if (c == '\\' && options_.backslash_escape) {
                // The escape stays for the tokenizer; only its character is
                // kept away from the brace reading.
                const std::size_t n = i + 1 < p_.size() ? 2 : 1;
                literal.append(p_.substr(i, n));
                i += n;
                continue;
            }
            if (c == '[') {
                const std::size_t n = class_length(p_, i, options_);
                literal.append(p_.substr(i, n == 0 ? 1 : n));
                i += n == 0 ? 1 : n;
                continue;
            }
            if (c == '{') {
                if (depth + 1 > kMaxGlobBraceDepth) {
                    return fail("braces nest deeper than " + std::to_string(kMaxGlobBraceDepth) + " levels");
                }
                ++i;
                TRY_ASSIGN(const auto alternatives, group(i, depth + 1));
                TRY(append(acc, literal));
                TRY(check(acc.size() * alternatives.size(),
                          alternatives.size() * total_bytes(acc) + acc.size() * total_bytes(alternatives)));
                std::vector<std::string> product;
                product.reserve(acc.size() * alternatives.size());
                for (const auto& a : acc) {
                    for (const auto& b : alternatives) product.push_back(a + b);
                }
                acc = std::move(product);
                continue;
            }
            if (depth > 0 && (c == ',' || c == '}')) break;
            if (c == '}') return fail("unmatched `}` at byte " + std::to_string(i));
            literal += c;
            ++i;
        }
        TRY(append(acc, literal));
        return acc;
    }

    // After the `{`: the alternatives up to and including the matching `}`.
    Result<std::vector<std::string>> group(std::size_t& i, std::size_t depth) {
        const std::size_t open = i - 1;
        std::vector<std::string> all;
        bool comma = false;
        for (;;) {
            TRY_ASSIGN(auto alternative, sequence(i, depth));
            TRY(check(all.size() + alternative.size(), total_bytes(all) + total_bytes(alternative)));
            for (auto& a : alternative) all.push_back(std::move(a));
            if (i >= p_.size()) return fail("unclosed `{` at byte " + std::to_string(open));
            if (p_[i] == '}') {
                ++i;
                break;
            }
            comma = true;  // the only other way a sequence inside a group stops
            ++i;
        }
        if (!comma) {
            return fail("`{` at byte " + std::to_string(open) +
                        " opens a group without a comma; write [{] and [}] for literal braces");
        }
        return all;
    }

    std::string_view p_;
    GlobOptions options_;
};

// ---- what a pattern could match below a folder --------------------------------
//
// The texts in question are `dir`, then a child name (one or more characters
// other than `/`), then optionally `/` and anything. The patterns are run over
// that language as a small automaton whose states say how far the text has
// got, with a flag for whether a wildcard chose a character of the child name:
//   0 .. L-1   inside `dir` (L = its length), the next character is dir[i]
//   L          the child name has not begun
//   L+1, L+2   inside the child name; chosen by literals only / by a wildcard
//   L+3, L+4   below the child; likewise
// A set of reachable states is carried through the tokens of a pattern. The
// characters of the child and below are free, so a token moves the text on
// whenever some character it accepts is allowed there.

struct Pred {
    enum class Kind { ch, non_slash, klass, any };
    Kind kind = Kind::any;
    char32_t ch = 0;
    bool negated = false;
    const std::vector<std::pair<char32_t, char32_t>>* ranges = nullptr;

    [[nodiscard]] bool accepts(char32_t c) const {
        switch (kind) {
            case Kind::ch: return c == ch;
            case Kind::non_slash: return c != U'/';
            case Kind::klass: {
                if (c == U'/') return false;
                bool in = false;
                for (auto [lo, hi] : *ranges) in = in || (c >= lo && c <= hi);
                return in != negated;
            }
            case Kind::any: return true;
        }
        return false;
    }
    // Some character other than `/` is accepted.
    [[nodiscard]] bool some_name_char() const {
        switch (kind) {
            case Kind::ch: return ch != U'/';
            case Kind::non_slash:
            case Kind::any: return true;
            case Kind::klass: {
                // A negated class leaves all but a handful of code points.
                if (negated) return true;
                for (auto [lo, hi] : *ranges) {
                    if (lo < hi || (lo == hi && lo != U'/')) return true;
                }
                return false;
            }
        }
        return false;
    }
    [[nodiscard]] bool slash() const { return kind == Kind::any || (kind == Kind::ch && ch == U'/'); }
};

class ChildAutomaton {
public:
    explicit ChildAutomaton(const std::u32string& dir) : dir_(dir), l_(dir.size()) {}
    [[nodiscard]] std::size_t size() const { return l_ + 5; }
    [[nodiscard]] std::size_t start() const { return 0; }
    [[nodiscard]] bool accepting(std::size_t s) const { return s == l_ + 1 || s == l_ + 2 || s == l_ + 4; }

    // The states one character accepted by `pred` can lead to from `s`;
    // `wild` says a wildcard chose it.
    template <class F>
    void step(std::size_t s, const Pred& pred, bool wild, F&& to) const {
        if (s < l_) {
            if (pred.accepts(dir_[s])) to(s + 1);
            return;
        }
        if (s == l_) {
            if (pred.some_name_char()) to(l_ + 1 + (wild ? 1 : 0));
            return;
        }
        if (s == l_ + 1 || s == l_ + 2) {
            const bool w = s == l_ + 2;
            if (pred.some_name_char()) to(l_ + 1 + ((w || wild) ? 1 : 0));
            if (pred.slash()) to(l_ + 3 + (w ? 1 : 0));
            return;
        }
        if (pred.some_name_char() || pred.slash()) to(s);
    }

    // Every state reachable from `set` by any number of characters accepted
    // by `pred`, `set` included.
    [[nodiscard]] std::vector<char> closure(std::vector<char> set, const Pred& pred, bool wild) const {
        std::vector<std::size_t> work;
        for (std::size_t s = 0; s < set.size(); ++s) {
            if (set[s]) work.push_back(s);
        }
        while (!work.empty()) {
            const std::size_t s = work.back();
            work.pop_back();
            step(s, pred, wild, [&](std::size_t t) {
                if (!set[t]) {
                    set[t] = 1;
                    work.push_back(t);
                }
            });
        }
        return set;
    }

    [[nodiscard]] std::vector<char> advance(const std::vector<char>& set, const Pred& pred, bool wild) const {
        std::vector<char> out(size(), 0);
        for (std::size_t s = 0; s < set.size(); ++s) {
            if (set[s]) step(s, pred, wild, [&](std::size_t t) { out[t] = 1; });
        }
        return out;
    }

private:
    const std::u32string& dir_;
    std::size_t l_;
};

}  // namespace

Result<std::vector<std::string>> expand_glob_braces(std::string_view pattern, GlobOptions options) {
    return BraceExpander(pattern, options).run();
}

Result<GlobMatcher> GlobMatcher::compile(std::string_view pattern, GlobOptions options) {
    GlobMatcher m;
    m.pattern_ = std::string(pattern);
    m.options_ = options;
    TRY_ASSIGN(const auto expanded, expand_glob_braces(pattern, options));
    for (const auto& alternative : expanded) {
        TRY_ASSIGN(auto tokens, tokenize(alternative, options));
        m.alternatives_.push_back(std::move(tokens));
    }
    return m;
}

Result<GlobMatcher::Tokens> GlobMatcher::tokenize(std::string_view pattern, GlobOptions options) {
    Tokens tokens;
    const std::u32string p = comparable(pattern, options.case_insensitive);
    using K = Token::Kind;
    std::size_t i = 0;
    bool segment_start = true;
    while (i < p.size()) {
        const char32_t c = p[i];
        // A `**` that is a whole segment spans segments.
        if (segment_start && c == U'*' && i + 1 < p.size() && p[i + 1] == U'*' && (i + 2 == p.size() || p[i + 2] == U'/')) {
            if (i + 2 == p.size()) {
                tokens.push_back({K::everything});
                i += 2;
            } else {
                tokens.push_back({K::deep_dirs});
                i += 3;  // the separator after it is part of the token
            }
            segment_start = true;
            continue;
        }
        segment_start = false;
        if (c == U'\\' && options.backslash_escape) {
            if (i + 1 >= p.size()) return fail("dangling escape at the end of the pattern");
            tokens.push_back({K::literal, p[i + 1]});
            i += 2;
            continue;
        }
        if (c == U'*') {
            while (i < p.size() && p[i] == U'*') ++i;  // `**` inside a segment is `*`
            tokens.push_back({K::star});
            continue;
        }
        if (c == U'?') {
            tokens.push_back({K::any_char});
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
                tokens.push_back(std::move(t));
                i = j + 1;
                continue;
            }
            // An unclosed class is a literal `[`.
        }
        tokens.push_back({K::literal, c});
        segment_start = c == U'/';
        ++i;
    }
    return tokens;
}

bool GlobMatcher::matches(std::string_view text_utf8) const {
    const std::u32string s = comparable(text_utf8, options_.case_insensitive);
    return std::any_of(alternatives_.begin(), alternatives_.end(),
                       [&](const Tokens& tokens) { return matches_tokens(tokens, s); });
}

bool GlobMatcher::matches_tokens(const Tokens& tokens, const std::u32string& s) {
    const std::size_t len = s.size();
    // Bottom-up over the tokens: next[k] says whether the tokens after the
    // current one match the text from position k. Two rows of the text's
    // length, no recursion: time is tokens x text whatever the pattern, and
    // a long pattern cannot exhaust the stack.
    std::vector<char> next(len + 1, 0), cur(len + 1, 0);
    next[len] = 1;
    using K = Token::Kind;
    for (std::size_t t = tokens.size(); t-- > 0;) {
        const Token& tok = tokens[t];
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

bool GlobMatcher::could_match_children_of(std::string_view dir_utf8) const {
    std::u32string d = comparable(dir_utf8, options_.case_insensitive);
    if (d.empty() || d.back() != U'/') d += U'/';
    return std::any_of(alternatives_.begin(), alternatives_.end(),
                       [&](const Tokens& tokens) { return children_reachable(tokens, d); });
}

bool GlobMatcher::children_reachable(const Tokens& tokens, const std::u32string& dir) {
    const ChildAutomaton automaton(dir);
    std::vector<char> set(automaton.size(), 0);
    set[automaton.start()] = 1;
    using K = Token::Kind;
    using P = Pred::Kind;
    const Pred any{P::any};
    const Pred name_char{P::non_slash};
    const Pred slash{P::ch, U'/'};
    for (const Token& tok : tokens) {
        switch (tok.kind) {
            case K::literal:
                set = automaton.advance(set, Pred{P::ch, tok.ch}, false);
                break;
            case K::any_char:
                set = automaton.advance(set, name_char, true);
                break;
            case K::klass:
                set = automaton.advance(set, Pred{P::klass, 0, tok.negated, &tok.ranges}, true);
                break;
            case K::star:
                set = automaton.closure(std::move(set), name_char, true);
                break;
            case K::everything:
                set = automaton.closure(std::move(set), any, true);
                break;
            case K::deep_dirs: {
                // Nothing, or any run that ends with a separator.
                const auto run = automaton.advance(automaton.closure(set, any, true), slash, false);
                for (std::size_t s = 0; s < set.size(); ++s) set[s] = set[s] || run[s];
                break;
            }
        }
        if (std::none_of(set.begin(), set.end(), [](char c) { return c != 0; })) return false;
    }
    for (std::size_t s = 0; s < set.size(); ++s) {
        if (set[s] && automaton.accepting(s)) return true;
    }
    return false;
}

}  // namespace pnl::permissions
