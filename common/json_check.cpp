/*
 * Validates JSON text in one forward pass without building anything, and yields the span of its
 * single value with the surrounding whitespace trimmed. Checker::run walks values iteratively,
 * keeping open containers in a fixed array instead of recursing. It hands strings, numbers and
 * literals to helper methods that advance the shared cursor p_. On failure a helper leaves a
 * message in problem_, which run turns into an Error with line and column. Strings skip eight
 * plain bytes at a time before looking at quotes, escapes and UTF-8 byte by byte, and check, parse
 * and RawValue::from_text all start from this check.
 */
#include "common/json.hpp"
#include "common/json_text.hpp"
#include "common/json_value.hpp"
#include "common/utf.hpp"

#include <cstdint>
#include <cstring>

namespace pnl::json {
namespace {

using text::hex4;
using text::is_ws;
using text::number_of;

// Eight bytes at once: true when none of them needs a closer look inside a
// string (a quote, a backslash, a control character or a non-ASCII byte).
bool plain8(const char* p) {
    // memcpy instead of a pointer cast keeps the unaligned eight-byte load well-defined; callers
    // make sure eight bytes remain.
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    // Nonzero when some byte of x is zero: subtracting 0x01 from a zero byte sets its top bit, and
    // ~x confirms that bit was clear before.
    const auto has_zero = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
    // The same trick with 0x20 per byte flags bytes below a space; bytes with their top bit set
    // are already caught by w & highs.
    const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
    // XOR with a repeated '"' or '\\' turns each matching byte into zero, so has_zero finds quotes
    // and backslashes; the word is plain only when all four tests come out empty.
    return ((w & highs) | below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) == 0;
}

// ---- checking ---------------------------------------------------------------

class Checker {
public:
    // begin_ stays fixed for line and column counting in error; p_ is the cursor every method
    // advances; end_ bounds every read, so the text needs no terminator.
    explicit Checker(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    // The span of the one value in the text.
    Result<std::string_view> run();

private:
    Error error(std::string_view what) const;
    [[nodiscard]] bool string();
    [[nodiscard]] bool number();
    [[nodiscard]] bool literal(std::string_view word);
    [[nodiscard]] bool utf8();
    void skip_ws() {
        while (p_ != end_ && is_ws(*p_)) ++p_;
    }
    [[nodiscard]] char peek() const { return p_ == end_ ? '\0' : *p_; }

    const char* begin_;
    const char* p_;
    const char* end_;
    // Message left by string, number, literal or utf8 when they return false; run passes it to
    // error while p_ still points near the offending spot.
    std::string_view problem_;
};

Error Checker::error(std::string_view what) const {
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* q = begin_; q < p_; ++q) {
        if (*q == '\n') {
            ++line;
            line_start = q + 1;
        }
    }
    // A NUL byte is never JSON; reported as such because a reader that takes
    // NUL for the end of its input would have accepted "1\0garbage".
    std::string message = p_ != end_ && *p_ == '\0' ? std::string("JSON text contains a NUL byte") : std::string(what);
    message += " at line " + std::to_string(line) + " column " + std::to_string(p_ - line_start + 1);
    return Error(std::move(message));
}

bool Checker::literal(std::string_view word) {
    // Example: "nul" at the end of the text fails the length test and "nulL" fails the comparison;
    // "nullx" passes here and fails later on the x.
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
        problem_ = "invalid literal";
        return false;
    }
    p_ += word.size();
    return true;
}

// One UTF-8 sequence of two to four bytes, well-formed as Unicode defines it:
// no overlong forms, no surrogates, nothing above U+10FFFF.
bool Checker::utf8() {
    // Bytes past end_ read as 0, which no continuation range accepts, so a sequence cut off by the
    // end of the text fails like any other bad one.
    const auto byte = [&](std::ptrdiff_t i) -> unsigned {
        return p_ + i < end_ ? static_cast<unsigned char>(p_[i]) : 0u;
    };
    const unsigned b0 = byte(0);
    const auto cont = [&](std::ptrdiff_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
        const unsigned b = byte(i);
        return b >= lo && b <= hi;
    };
    int n = 0;
    // Each lead byte fixes the length and the range of the first continuation byte: E0 needs A0–BF
    // (lower is overlong), ED needs 80–9F (higher encodes U+D800–DFFF), F0 needs 90–BF (overlong)
    // and F4 needs 80–8F (higher exceeds U+10FFFF). C0, C1, F5–FF and stray continuation bytes
    // match no branch and leave n at 0.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = cont(1) ? 2 : 0;
    } else if (b0 == 0xE0) {
        n = cont(1, 0xA0) && cont(2) ? 3 : 0;
    } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
        n = cont(1) && cont(2) ? 3 : 0;
    } else if (b0 == 0xED) {
        n = cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    } else if (b0 == 0xF0) {
        n = cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
        n = cont(1) && cont(2) && cont(3) ? 4 : 0;
    } else if (b0 == 0xF4) {
        n = cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    }
    if (n == 0) {
        problem_ = "invalid UTF-8 in a string";
        return false;
    }
    p_ += n;
    return true;
}

bool Checker::string() {
    // The caller has already seen the quote at p_.
    ++p_;  // the opening quote
    for (;;) {
        while (end_ - p_ >= 8 && plain8(p_)) p_ += 8;
        // Whatever stopped the bulk skip (a quote, backslash, control or non-ASCII byte, or fewer
        // than eight bytes left) is handled one byte at a time from here.
        if (p_ == end_) {
            problem_ = "EOF while parsing a string";
            return false;
        }
        const char c = *p_;
        if (c == '"') {
            ++p_;
            return true;
        }
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20) {
            problem_ = "control character (\\u0000-\\u001F) found while parsing a string";
            return false;
        }
        if (u >= 0x80) {
            if (!utf8()) return false;
            continue;
        }
        if (c != '\\') {
            ++p_;
            continue;
        }
        // A backslash needs at least one more byte to name its escape.
        if (end_ - p_ < 2) {
            problem_ = "EOF while parsing a string";
            return false;
        }
        const char e = p_[1];
        if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
            p_ += 2;
            continue;
        }
        if (e != 'u') {
            problem_ = "invalid escape";
            return false;
        }
        const int unit = end_ - p_ >= 6 ? hex4(p_ + 2) : -1;
        if (unit < 0) {
            problem_ = "invalid \\u escape";
            return false;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            problem_ = "lone trailing surrogate in a \\u escape";
            return false;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const bool pair = end_ - p_ >= 12 && p_[6] == '\\' && p_[7] == 'u';
            const int low = pair ? hex4(p_ + 8) : -1;
            if (low < 0xDC00 || low > 0xDFFF) {
                problem_ = "lone leading surrogate in a \\u escape";
                return false;
            }
            p_ += 12;
            continue;
        }
        p_ += 6;
    }
}

bool Checker::number() {
    // start marks the token for number_of and is where p_ returns on a range error.
    const char* start = p_;
    if (peek() == '-') ++p_;
    // A leading 0 takes no more digits, so in "01" the number ends after the 0 and run reports the
    // 1 as an unexpected character.
    if (peek() == '0') {
        ++p_;
    } else if (ascii_is_digit(peek())) {
        while (ascii_is_digit(peek())) ++p_;
    } else {
        problem_ = "invalid number";
        return false;
    }
    bool integer = true;
    if (peek() == '.') {
        integer = false;
        ++p_;
        if (!ascii_is_digit(peek())) {
            problem_ = "invalid number";
            return false;
        }
        while (ascii_is_digit(peek())) ++p_;
    }
    if (peek() == 'e' || peek() == 'E') {
        integer = false;
        ++p_;
        if (peek() == '+' || peek() == '-') ++p_;
        if (!ascii_is_digit(peek())) {
            problem_ = "invalid number";
            return false;
        }
        while (ascii_is_digit(peek())) ++p_;
    }
    // An integer of up to 19 digits always fits 64 bits; anything else may
    // become a floating-point number, which must be finite.
    if (!integer || p_ - start > 19) {
        // Example: "1e400" has an exponent, so number_of reads it; when it yields an infinite
        // double, p_ goes back to start so the error points at the number's first character. The
        // 19 counts a minus sign too.
        const Number n = number_of(std::string_view(start, static_cast<std::size_t>(p_ - start)));
        if (const double* d = std::get_if<double>(&n); d != nullptr && !std::isfinite(*d)) {
            p_ = start;
            problem_ = "number out of range";
            return false;
        }
    }
    return true;
}

Result<std::string_view> Checker::run() {
    // A UTF-8 byte order mark is rejected rather than skipped.
    if (end_ - p_ >= 3 && std::string_view(p_, 3) == "\xEF\xBB\xBF") {
        return fail("JSON text begins with a byte order mark");
    }
    // Open containers: '{' or '['. Its size is the nesting depth.
    std::array<char, kMaxDepth> open{};
    // open[depth - 1] is the innermost container, which decides the expected closer and whether a
    // comma leads to a key.
    std::size_t depth = 0;
    skip_ws();
    // The span starts after leading whitespace; its end is trimmed at the return, so neither side
    // keeps whitespace.
    const char* value_begin = p_;
    // Set after a non-empty '{' or a comma inside an object, so the next round reads a key and
    // colon before the value.
    bool expect_key = false;
    for (;;) {
        if (expect_key) {
            skip_ws();
            if (peek() != '"') return pnl::unexpected(error(p_ == end_ ? "EOF while parsing an object" : "key must be a string"));
            if (!string()) return pnl::unexpected(error(problem_));
            skip_ws();
            if (peek() != ':') return pnl::unexpected(error(p_ == end_ ? "EOF while parsing an object" : "expected `:`"));
            ++p_;
            expect_key = false;
        }
        // A value.
        skip_ws();
        bool ok = true;
        switch (peek()) {
            case '{':
            case '[': {
                // The depth check comes before the bracket is consumed, so the error points at the
                // bracket that would go past kMaxDepth.
                if (depth == kMaxDepth) {
                    return pnl::unexpected(error("nesting deeper than " + std::to_string(kMaxDepth) + " levels"));
                }
                const char opener = *p_;
                const char closer = opener == '{' ? '}' : ']';
                ++p_;
                skip_ws();
                // Empty containers never enter open, so a top-level "[]" reaches the closing loop
                // with depth 0 and returns at once.
                if (peek() == closer) {
                    ++p_;
                    break;  // an empty container is a complete value
                }
                open[depth++] = opener;
                expect_key = opener == '{';
                continue;
            }
            case '"': ok = string(); break;
            case 't': ok = literal("true"); break;
            case 'f': ok = literal("false"); break;
            case 'n': ok = literal("null"); break;
            // peek gives '\0' both at the end and for a real NUL byte; error tells the two apart.
            case '\0':
                if (p_ == end_) return pnl::unexpected(error("EOF while parsing a value"));
                return pnl::unexpected(error("expected value"));
            default:
                if (peek() == '-' || ascii_is_digit(peek())) {
                    ok = number();
                } else {
                    return pnl::unexpected(error("expected value"));
                }
        }
        if (!ok) return pnl::unexpected(error(problem_));
        // After a complete value: close containers, or go on to the next item.
        for (;;) {
            // Each matching closer pops one level and loops again, so "[[1]]" closes both levels
            // after the 1; a comma breaks back to the outer loop for the next item or key.
            skip_ws();
            if (depth == 0) {
                // Only whitespace may follow the top-level value.
                if (p_ != end_) return pnl::unexpected(error("trailing characters"));
                const char* value_end = p_;
                while (value_end > value_begin && is_ws(value_end[-1])) --value_end;
                return std::string_view(value_begin, static_cast<std::size_t>(value_end - value_begin));
            }
            const bool in_object = open[depth - 1] == '{';
            if (peek() == ',') {
                ++p_;
                expect_key = in_object;
                break;
            }
            if (peek() == (in_object ? '}' : ']')) {
                ++p_;
                --depth;
                continue;
            }
            if (p_ == end_) return pnl::unexpected(error(in_object ? "EOF while parsing an object" : "EOF while parsing a list"));
            return pnl::unexpected(error(in_object ? "expected `,` or `}`" : "expected `,` or `]`"));
        }
    }
}

}  // namespace

// ---- entry points -------------------------------------------------------------

Result<View> check(std::string_view text) {
    // A failure from run comes back as its Error; otherwise the trimmed span is wrapped in a View.
    TRY_ASSIGN(const std::string_view value, Checker(text).run());
    return View(value);
}

Result<Value> parse(std::string_view text) {
    // parse checks first, so to_value only ever sees checked text.
    TRY_ASSIGN(const View view, check(text));
    return to_value(view);
}

Result<RawValue> RawValue::from_text(std::string text) {
    TRY_ASSIGN(const View view, check(text));
    RawValue out;
    // When the span covers the whole text (no surrounding whitespace) the string is moved in;
    // otherwise only the trimmed value is copied.
    out.text_ = view.text().size() == text.size() ? std::move(text) : std::string(view.text());
    return out;
}

}  // namespace pnl::json
