#include "common/json.hpp"
#include "common/json_value.hpp"
#include "common/unreachable.hpp"
#include "common/utf.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pnl::json {
namespace {

constexpr bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hexadecimal digits at p (the caller made sure they are there).
int hex4(const char* p) {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = hex_digit(p[i]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}


// Eight bytes at once: true when none of them needs a closer look inside a
// string (a quote, a backslash, a control character or a non-ASCII byte).
bool plain8(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    const auto has_zero = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
    const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
    return ((w & highs) | below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) == 0;
}

// The number a checked token states (see the top of json.hpp).
Number number_of(std::string_view token) {
    const bool integer = token.find_first_of(".eE") == std::string_view::npos;
    if (integer) {
        if (token.front() == '-') {
            std::int64_t v = 0;
            const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
            if (ec == std::errc() && end == token.data() + token.size()) return v;
        } else {
            std::uint64_t v = 0;
            const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
            if (ec == std::errc() && end == token.data() + token.size()) return v;
        }
    }
    // strtod needs a terminated copy. It rounds as the C library does,
    // gives an infinity on overflow (which checking refuses) and zero or a
    // subnormal on underflow (which is accepted).
    const std::string copy(token);
    return std::strtod(copy.c_str(), nullptr);
}

// ---- checking ---------------------------------------------------------------

class Checker {
public:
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
    const auto byte = [&](std::ptrdiff_t i) -> unsigned {
        return p_ + i < end_ ? static_cast<unsigned char>(p_[i]) : 0u;
    };
    const unsigned b0 = byte(0);
    const auto cont = [&](std::ptrdiff_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
        const unsigned b = byte(i);
        return b >= lo && b <= hi;
    };
    int n = 0;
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
    ++p_;  // the opening quote
    for (;;) {
        while (end_ - p_ >= 8 && plain8(p_)) p_ += 8;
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
    const char* start = p_;
    if (peek() == '-') ++p_;
    if (peek() == '0') {
        ++p_;
    } else if (is_digit(peek())) {
        while (is_digit(peek())) ++p_;
    } else {
        problem_ = "invalid number";
        return false;
    }
    bool integer = true;
    if (peek() == '.') {
        integer = false;
        ++p_;
        if (!is_digit(peek())) {
            problem_ = "invalid number";
            return false;
        }
        while (is_digit(peek())) ++p_;
    }
    if (peek() == 'e' || peek() == 'E') {
        integer = false;
        ++p_;
        if (peek() == '+' || peek() == '-') ++p_;
        if (!is_digit(peek())) {
            problem_ = "invalid number";
            return false;
        }
        while (is_digit(peek())) ++p_;
    }
    // An integer of up to 19 digits always fits 64 bits; anything else may
    // become a floating-point number, which must be finite.
    if (!integer || p_ - start > 19) {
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
    if (end_ - p_ >= 3 && std::string_view(p_, 3) == "\xEF\xBB\xBF") {
        return fail("JSON text begins with a byte order mark");
    }
    // Open containers: '{' or '['. Its size is the nesting depth.
    std::array<char, kMaxDepth> open{};
    std::size_t depth = 0;
    skip_ws();
    const char* value_begin = p_;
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
                if (depth == kMaxDepth) {
                    return pnl::unexpected(error("nesting deeper than " + std::to_string(kMaxDepth) + " levels"));
                }
                const char opener = *p_;
                const char closer = opener == '{' ? '}' : ']';
                ++p_;
                skip_ws();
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
            case '\0':
                if (p_ == end_) return pnl::unexpected(error("EOF while parsing a value"));
                return pnl::unexpected(error("expected value"));
            default:
                if (peek() == '-' || is_digit(peek())) {
                    ok = number();
                } else {
                    return pnl::unexpected(error("expected value"));
                }
        }
        if (!ok) return pnl::unexpected(error(problem_));
        // After a complete value: close containers, or go on to the next item.
        for (;;) {
            skip_ws();
            if (depth == 0) {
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

// ---- walking checked text ---------------------------------------------------

// Past the closing quote of the string that begins at p.
const char* skip_string(const char* p, const char* end) {
    const char* q = p + 1;
    for (;;) {
        q = static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(end - q)));
        if (q == nullptr) unreachable("unterminated string in checked JSON text");
        // Escaped when an odd number of backslashes stands before it.
        const char* b = q;
        while (b > p + 1 && b[-1] == '\\') --b;
        if (((q - b) & 1) == 0) return q + 1;
        ++q;
    }
}

const char* skip_value(const char* p, const char* end) {
    switch (*p) {
        case '"': return skip_string(p, end);
        case '{':
        case '[': {
            std::size_t depth = 0;
            while (p < end) {
                const char c = *p;
                if (c == '"') {
                    p = skip_string(p, end);
                    continue;
                }
                if (c == '{' || c == '[') {
                    ++depth;
                } else if (c == '}' || c == ']') {
                    if (--depth == 0) return p + 1;
                }
                ++p;
            }
            unreachable("unbalanced container in checked JSON text");
        }
        case 't':
        case 'n': return p + 4;
        case 'f': return p + 5;
        default:
            while (p < end && (is_digit(*p) || *p == '-' || *p == '+' || *p == '.' || *p == 'e' || *p == 'E')) ++p;
            return p;
    }
}

const char* skip_ws(const char* p, const char* end) {
    while (p < end && is_ws(*p)) ++p;
    return p;
}

// The decoded content of a checked string body (between its quotes).
void decode_string_body(std::string_view body, std::string& out) {
    out.reserve(out.size() + body.size());
    const char* p = body.data();
    const char* end = p + body.size();
    while (p < end) {
        const char* bs = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
        if (bs == nullptr) {
            out.append(p, end);
            return;
        }
        out.append(p, bs);
        const char e = bs[1];
        switch (e) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                std::uint32_t cp = static_cast<std::uint32_t>(hex4(bs + 2));
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    const auto low = static_cast<std::uint32_t>(hex4(bs + 8));
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    p = bs + 12;
                } else {
                    p = bs + 6;
                }
                utf::append_utf8(out, static_cast<char32_t>(cp));
                continue;
            }
            default: out += e; break;  // '"', '\\' and '/' stand for themselves
        }
        p = bs + 2;
    }
}

std::string_view string_body(std::string_view quoted) { return quoted.substr(1, quoted.size() - 2); }

}  // namespace

// ---- View -------------------------------------------------------------------

Type View::type() const {
    switch (first()) {
        case 'n': return Type::null;
        case 't':
        case 'f': return Type::boolean;
        case '"': return Type::string;
        case '[': return Type::array;
        case '{': return Type::object;
        default: return std::holds_alternative<double>(number()) ? Type::floating : Type::integer;
    }
}

Number View::number() const {
    if (!is_number()) unreachable("number() of a JSON value that is not a number");
    return number_of(text_);
}

std::string View::string() const {
    std::string out;
    append_string(out);
    return out;
}

void View::append_string(std::string& out) const {
    if (!is_string()) unreachable("string() of a JSON value that is not a string");
    decode_string_body(string_body(text_), out);
}

bool View::string_equals(std::string_view expected) const {
    if (!is_string()) return false;
    const std::string_view body = string_body(text_);
    if (body.find('\\') == std::string_view::npos) return body == expected;
    return string() == expected;
}

View::Members View::members() const {
    if (!is_object()) unreachable("members() of a JSON value that is not an object");
    return Members(text_.data() + 1, text_.data() + text_.size());
}

View::Elements View::elements() const {
    if (!is_array()) unreachable("elements() of a JSON value that is not an array");
    return Elements(text_.data() + 1, text_.data() + text_.size());
}

std::optional<View> View::find(std::string_view key) const {
    std::optional<View> found;
    for (const Member& m : members()) {
        if (m.key_is(key)) found = m.value;
    }
    return found;
}

Value to_value(View value) {
    if (value.is_null()) return Value(nullptr);
    if (value.is_boolean()) return Value(value.boolean());
    if (value.is_string()) return Value(value.string());
    if (value.is_array()) {
        Value out = Value::array();
        for (const View item : value.elements()) out.push_back(to_value(item));
        return out;
    }
    if (value.is_object()) {
        Value out = Value::object();
        auto& object = out.get_ref<Value::object_t&>();
        for (const Member& m : value.members()) object.insert_or_assign(m.key(), to_value(m.value));
        return out;
    }
    return std::visit([](auto n) { return Value(n); }, value.number());
}

std::string Member::key() const {
    std::string out;
    decode_string_body(raw_key, out);
    return out;
}

bool Member::key_is(std::string_view name) const {
    if (raw_key.find('\\') == std::string_view::npos) return raw_key == name;
    return key() == name;
}

View::Members::iterator::iterator(const char* next, const char* end) : next_(next), end_(end) {
    if (next_ == nullptr) return;
    next_ = skip_ws(next_, end_);
    if (*next_ == '}') {
        next_ = nullptr;
        return;
    }
    read();
}

void View::Members::iterator::read() {
    // next_ is at the opening quote of a key.
    const char* key_end = skip_string(next_, end_);
    current_.raw_key = std::string_view(next_ + 1, static_cast<std::size_t>(key_end - next_ - 2));
    const char* value = skip_ws(skip_ws(key_end, end_) + 1, end_);  // past ':'
    const char* value_end = skip_value(value, end_);
    current_.value = View(std::string_view(value, static_cast<std::size_t>(value_end - value)));
    next_ = value_end;
}

View::Members::iterator& View::Members::iterator::operator++() {
    const char* p = skip_ws(next_, end_);
    if (*p == ',') {
        next_ = skip_ws(p + 1, end_);
        read();
    } else {
        next_ = nullptr;
    }
    return *this;
}

View::Elements::iterator::iterator(const char* next, const char* end) : next_(next), end_(end) {
    if (next_ == nullptr) return;
    next_ = skip_ws(next_, end_);
    if (*next_ == ']') {
        next_ = nullptr;
        return;
    }
    read();
}

void View::Elements::iterator::read() {
    const char* value_end = skip_value(next_, end_);
    current_ = View(std::string_view(next_, static_cast<std::size_t>(value_end - next_)));
    next_ = value_end;
}

View::Elements::iterator& View::Elements::iterator::operator++() {
    const char* p = skip_ws(next_, end_);
    if (*p == ',') {
        next_ = skip_ws(p + 1, end_);
        read();
    } else {
        next_ = nullptr;
    }
    return *this;
}

std::size_t View::Elements::count(std::size_t limit) const {
    std::size_t n = 0;
    for (auto it = begin(); it != end() && n <= limit; ++it) ++n;
    return n;
}

// ---- entry points -------------------------------------------------------------

Result<View> check(std::string_view text) {
    TRY_ASSIGN(const std::string_view value, Checker(text).run());
    return View(value);
}

Result<Value> parse(std::string_view text) {
    TRY_ASSIGN(const View view, check(text));
    return to_value(view);
}

Result<RawValue> RawValue::from_text(std::string text) {
    TRY_ASSIGN(const View view, check(text));
    RawValue out;
    out.text_ = view.text().size() == text.size() ? std::move(text) : std::string(view.text());
    return out;
}

Result<RawValue> to_raw_value(const Value& value) {
    std::string text;
    try {
        text = value.dump(-1, ' ', /*ensure_ascii=*/false, Value::error_handler_t::strict);
    } catch (const std::exception& e) {
        return fail(std::string("write a JSON value: ") + e.what());
    }
    // Whatever the tree holds (a depth beyond the limit, say), only checked
    // text becomes a RawValue.
    return RawValue::from_text(std::move(text));
}

void append_escaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t run = 0;  // start of the pending run of bytes that need no escape
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
        }
    }
    out.append(text.data() + run, text.size() - run);
}

// ---- equality -------------------------------------------------------------------

namespace {

bool integers_equal(const Value& a, const Value& b) {
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
        const Value& u = a.is_number_unsigned() ? a : b;
        const Value& s = a.is_number_unsigned() ? b : a;
        const auto sv = s.get<std::int64_t>();
        return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
    }
    return a.get<std::int64_t>() == b.get<std::int64_t>();
}

bool number_matches(const Number& n, const Value& pattern) {
    if (const double* d = std::get_if<double>(&n)) {
        return pattern.is_number_float() && pattern.get<double>() == *d;
    }
    if (!pattern.is_number_integer()) return false;
    if (const std::uint64_t* u = std::get_if<std::uint64_t>(&n)) return integers_equal(Value(*u), pattern);
    return integers_equal(Value(std::get<std::int64_t>(n)), pattern);
}

}  // namespace

bool equal(const Value& a, const Value& b) {
    const bool a_int = a.is_number_integer();  // signed or unsigned
    const bool b_int = b.is_number_integer();
    if (a_int && b_int) return integers_equal(a, b);
    if (a_int || b_int) return false;
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Value::value_t::array: {
            const auto& x = a.get_ref<const Value::array_t&>();
            const auto& y = b.get_ref<const Value::array_t&>();
            return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                              [](const Value& p, const Value& q) { return equal(p, q); });
        }
        case Value::value_t::object: {
            const auto& x = a.get_ref<const Value::object_t&>();
            const auto& y = b.get_ref<const Value::object_t&>();
            if (x.size() != y.size()) return false;
            for (const auto& [k, v] : x) {
                auto it = y.find(k);
                if (it == y.end() || !equal(v, it->second)) return false;
            }
            return true;
        }
        default:
            return a == b;
    }
}

bool matches(View actual, const Value& pattern) {
    if (pattern.is_discarded()) return true;
    switch (actual.type()) {
        case Type::null: return pattern.is_null();
        case Type::boolean: return pattern.is_boolean() && pattern.get<bool>() == actual.boolean();
        case Type::integer:
        case Type::floating: return number_matches(actual.number(), pattern);
        case Type::string:
            return pattern.is_string() && actual.string_equals(pattern.get_ref<const std::string&>());
        case Type::array: {
            if (!pattern.is_array()) return false;
            const auto& items = pattern.get_ref<const Value::array_t&>();
            std::size_t i = 0;
            for (const View item : actual.elements()) {
                if (i == items.size() || !matches(item, items[i])) return false;
                ++i;
            }
            return i == items.size();
        }
        case Type::object: {
            if (!pattern.is_object()) return false;
            const auto& members = pattern.get_ref<const Value::object_t&>();
            // Per pattern key: 0 not seen, 1 last occurrence matched, 2 it did not.
            std::vector<char> state(members.size(), 0);
            for (const Member& m : actual.members()) {
                const std::string key = m.key();
                const auto it = members.find(key);
                if (it == members.end()) return false;
                const auto index = static_cast<std::size_t>(std::distance(members.begin(), it));
                state[index] = matches(m.value, it->second) ? 1 : 2;
            }
            return std::all_of(state.begin(), state.end(), [](char s) { return s == 1; });
        }
    }
    return false;
}

// ---- writing ----------------------------------------------------------------------

std::string dump_compact(const Value& value) {
    // nlohmann's object map is ordered by std::less<std::string>, which is byte order.
    return value.dump(-1, ' ', /*ensure_ascii=*/false, Value::error_handler_t::strict);
}

namespace {

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    append_escaped(out, text);
    out += '"';
}

void dump_view(View v, std::string& out) {
    switch (v.type()) {
        case Type::null:
        case Type::boolean: out += v.text(); return;
        case Type::integer:
        case Type::floating:
            out += std::visit([](auto n) { return Value(n).dump(); }, v.number());
            return;
        case Type::string: {
            const std::string_view body = string_body(v.text());
            if (body.find('\\') == std::string_view::npos) {
                out += v.text();  // nothing to escape: control characters and quotes would be escaped already
            } else {
                append_quoted(out, v.string());
            }
            return;
        }
        case Type::array: {
            out += '[';
            bool first = true;
            for (const View item : v.elements()) {
                if (!first) out += ',';
                first = false;
                dump_view(item, out);
            }
            out += ']';
            return;
        }
        case Type::object: {
            // Keys in byte order, the last of repeated keys kept: a stable sort
            // leaves repeats in document order, and the last of each run wins.
            struct Entry {
                std::string key;
                View value;
            };
            std::vector<Entry> entries;
            for (const Member& m : v.members()) entries.push_back({m.key(), m.value});
            std::stable_sort(entries.begin(), entries.end(),
                             [](const Entry& a, const Entry& b) { return a.key < b.key; });
            out += '{';
            bool first = true;
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (i + 1 < entries.size() && entries[i + 1].key == entries[i].key) continue;
                if (!first) out += ',';
                first = false;
                append_quoted(out, entries[i].key);
                out += ':';
                dump_view(entries[i].value, out);
            }
            out += '}';
            return;
        }
    }
}

}  // namespace

std::string dump_compact(View value) {
    std::string out;
    dump_view(value, out);
    return out;
}

std::string_view type_name(const Value& value) {
    switch (value.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return "a boolean";
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned: return "an integer";
        case Value::value_t::number_float: return "a floating-point number";
        case Value::value_t::string: return "a string";
        case Value::value_t::array: return "an array";
        case Value::value_t::object: return "an object";
        default: return "a binary value";
    }
}

std::string_view type_name(View value) {
    switch (value.type()) {
        case Type::null: return "null";
        case Type::boolean: return "a boolean";
        case Type::integer: return "an integer";
        case Type::floating: return "a floating-point number";
        case Type::string: return "a string";
        case Type::array: return "an array";
        case Type::object: return "an object";
    }
    return "a value";
}

Error unknown_variant(std::string_view got, std::initializer_list<std::string_view> expected) {
    const auto quoted = [](std::string& out, std::string_view name) {
        out += '`';
        out += name;
        out += '`';
    };
    std::string message = "unknown variant ";
    quoted(message, got);
    message += ", expected ";
    if (expected.size() == 1) {
        quoted(message, expected.begin()[0]);
    } else if (expected.size() == 2) {
        quoted(message, expected.begin()[0]);
        message += " or ";
        quoted(message, expected.begin()[1]);
    } else {
        message += "one of ";
        bool first = true;
        for (const std::string_view name : expected) {
            if (!first) message += ", ";
            first = false;
            quoted(message, name);
        }
    }
    return Error(std::move(message));
}

// ---- Record -----------------------------------------------------------------------

Result<Record> Record::read(View value, std::string_view name, std::initializer_list<std::string_view> fields,
                            UnknownKeys unknown_keys) {
    if (fields.size() > kMaxFields) unreachable("a record with more fields than Record::kMaxFields");
    if (!value.is_object()) {
        return fail("invalid type: " + std::string(type_name(value)) + ", expected " + std::string(name));
    }
    Record r;
    r.name_ = name;
    r.count_ = fields.size();
    std::copy(fields.begin(), fields.end(), r.fields_.begin());
    std::string decoded;
    for (const Member& m : value.members()) {
        // A key written with escapes is decoded once, not once per field.
        std::string_view key = m.raw_key;
        if (key.find('\\') != std::string_view::npos) {
            decoded = m.key();
            key = decoded;
        }
        std::size_t i = 0;
        while (i < r.count_ && key != r.fields_[i]) ++i;
        if (i == r.count_) {
            if (unknown_keys == UnknownKeys::ignore) continue;
            return fail("unknown field `" + std::string(key) + "` in " + std::string(name));
        }
        if (r.values_[i]) return fail("duplicate field `" + std::string(r.fields_[i]) + "` in " + std::string(name));
        r.values_[i] = m.value;
    }
    return r;
}

std::size_t Record::index_of(std::string_view field) const {
    for (std::size_t i = 0; i < count_; ++i) {
        if (fields_[i] == field) return i;
    }
    unreachable("a record field that the record was not read with");
}

std::optional<View> Record::find(std::string_view field) const { return values_[index_of(field)]; }

Result<Record> Record::record(std::string_view field, std::string_view name,
                              std::initializer_list<std::string_view> fields, UnknownKeys unknown_keys) const {
    const std::optional<View> v = find(field);
    if (!v) return pnl::unexpected(missing(field));
    return read(*v, name, fields, unknown_keys);
}

Error Record::missing(std::string_view field) const {
    return Error("missing field `" + std::string(field) + "` in " + std::string(name_));
}

Error Record::invalid_type(std::string_view field, View got, std::string_view expected) const {
    return Error("invalid type for `" + std::string(field) + "` in " + std::string(name_) + ": " +
                 std::string(type_name(got)) + ", expected " + std::string(expected));
}

Error Record::invalid_value(std::string_view field, std::string_view got, std::string_view expected) const {
    return Error("invalid value for `" + std::string(field) + "` in " + std::string(name_) + ": " + std::string(got) +
                 ", expected " + std::string(expected));
}

namespace detail {

Result<std::int64_t> signed_in_range(const Record& r, std::string_view field, View v, std::int64_t min,
                                     std::int64_t max, std::string_view type) {
    if (v.type() != Type::integer) return pnl::unexpected(r.invalid_type(field, v, type));
    const Number n = v.number();
    if (const std::uint64_t* u = std::get_if<std::uint64_t>(&n)) {
        if (*u > static_cast<std::uint64_t>(max)) return pnl::unexpected(r.invalid_value(field, v.text(), type));
        return static_cast<std::int64_t>(*u);
    }
    const std::int64_t s = std::get<std::int64_t>(n);
    if (s < min || s > max) return pnl::unexpected(r.invalid_value(field, v.text(), type));
    return s;
}

Result<std::uint64_t> unsigned_in_range(const Record& r, std::string_view field, View v, std::uint64_t max,
                                        std::string_view type) {
    if (v.type() != Type::integer) return pnl::unexpected(r.invalid_type(field, v, type));
    const Number n = v.number();
    std::uint64_t u = 0;
    if (const std::uint64_t* p = std::get_if<std::uint64_t>(&n)) {
        u = *p;
    } else if (std::get<std::int64_t>(n) != 0) {  // "-0" is zero; every other signed integer is negative
        return pnl::unexpected(r.invalid_value(field, v.text(), type));
    }
    if (u > max) return pnl::unexpected(r.invalid_value(field, v.text(), type));
    return u;
}

}  // namespace detail

}  // namespace pnl::json
