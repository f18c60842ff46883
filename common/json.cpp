/*
 * Walks text that `check` accepted without building a tree, and converts, compares, matches and
 * rewrites JSON values. Small skip helpers step over one string, one value or a run of whitespace.
 * `View` answers type questions from a value's first byte and decodes strings and numbers on
 * demand. The `Members` and `Elements` iterators use the skip helpers to cut each member or
 * element out as a sub-view. `to_value` expands a view into a nlohmann tree, `equal` and `matches`
 * compare values while keeping integers and floating-point numbers apart, and `dump_view` writes a
 * view in the same compact, key-sorted form that `dump_compact` gives a tree.
 */
#include "common/json.hpp"
#include "common/json_text.hpp"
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

// The number a checked token states (see the top of json.hpp).
Number text::number_of(std::string_view token) {
    // A token with no fraction or exponent is tried as an integer first, and a leading '-' selects
    // int64, so "-0" stays a signed integer as `Number` describes.
    const bool integer = token.find_first_of(".eE") == std::string_view::npos;
    if (integer) {
        if (token.front() == '-') {
            std::int64_t v = 0;
            const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
            // Only a parse that consumes the whole token is taken; an out-of-range integer such as
            // 18446744073709551616 (2^64) sets an error and falls through to strtod, becoming a
            // double.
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

namespace {

using text::hex4;
using text::is_ws;

// ---- walking checked text ---------------------------------------------------

// Past the closing quote of the string that begins at p.
const char* skip_string(const char* p, const char* end) {
    // Starts after the opening quote and jumps from quote to quote with memchr; the string must
    // close before end.
    const char* q = p + 1;
    for (;;) {
        q = static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(end - q)));
        if (q == nullptr) unreachable("unterminated string in checked JSON text");
        // Escaped when an odd number of backslashes stands before it.
        const char* b = q;
        while (b > p + 1 && b[-1] == '\\') --b;
        // q - b counts the backslashes just before the quote: in "a\\" two precede it, an even
        // count, so the quote closes the string; with one it is escaped and the search resumes
        // after it.
        if (((q - b) & 1) == 0) return q + 1;
        ++q;
    }
}

const char* skip_value(const char* p, const char* end) {
    switch (*p) {
        case '"': return skip_string(p, end);
        case '{':
        case '[': {
            // depth counts the opening bracket at p itself, so it returns to zero exactly at the
            // matching close; strings are skipped whole so brackets inside them are not counted.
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
        // Literals have fixed lengths: true and null take four bytes, false five.
        case 'n': return p + 4;
        case 'f': return p + 5;
        default:
            while (p < end && (ascii_is_digit(*p) || *p == '-' || *p == '+' || *p == '.' || *p == 'e' || *p == 'E')) ++p;
            return p;
    }
}

const char* skip_ws(const char* p, const char* end) {
    while (p < end && is_ws(*p)) ++p;
    return p;
}

// The decoded content of a checked string body (between its quotes).
void decode_string_body(std::string_view body, std::string& out) {
    // Decoding never lengthens the text: each escape takes at least as many bytes as the UTF-8 it
    // yields (two for \n, six for up to three UTF-8 bytes, twelve for four), so body.size() more
    // bytes suffice.
    out.reserve(out.size() + body.size());
    const char* p = body.data();
    const char* end = p + body.size();
    while (p < end) {
        // Plain runs between backslashes are copied in bulk; each loop pass handles one escape.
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
                // continue skips the shared p = bs + 2 below, since p already stands past this
                // longer escape.
                continue;
            }
            default: out += e; break;  // '"', '\\' and '/' stand for themselves
        }
        p = bs + 2;
    }
}

// Drops the first and last byte, the quotes, so the caller must pass a whole quoted string.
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
        // A number's kind is decided by parsing it, so 1e2 and 18446744073709551616 report
        // floating while 42 and -7 report integer.
        default: return std::holds_alternative<double>(number()) ? Type::floating : Type::integer;
    }
}

Number View::number() const {
    if (!is_number()) unreachable("number() of a JSON value that is not a number");
    return text::number_of(text_);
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
    // Without backslashes the body already is the decoded content, so bytes compare directly and
    // nothing is allocated; otherwise the string is decoded first.
    if (body.find('\\') == std::string_view::npos) return body == expected;
    return string() == expected;
}

View::Members View::members() const {
    if (!is_object()) unreachable("members() of a JSON value that is not an object");
    // The range starts just past the opening bracket and ends after the closing one, which the
    // iterators stop at.
    return Members(text_.data() + 1, text_.data() + text_.size());
}

View::Elements View::elements() const {
    if (!is_array()) unreachable("elements() of a JSON value that is not an array");
    return Elements(text_.data() + 1, text_.data() + text_.size());
}

std::optional<View> View::find(std::string_view key) const {
    std::optional<View> found;
    // Every member is visited and a later match overwrites an earlier one, so {"k":1,"k":2} finds
    // 2.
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
        // insert_or_assign lets the later value of a repeated key replace the earlier one,
        // agreeing with find.
        for (const Member& m : value.members()) object.insert_or_assign(m.key(), to_value(m.value));
        return out;
    }
    // Only numbers remain; each Number alternative becomes the nlohmann number of the same kind:
    // int64, uint64 or double.
    return std::visit([](auto n) { return Value(n); }, value.number());
}

std::string Member::key() const {
    std::string out;
    decode_string_body(raw_key, out);
    return out;
}

bool Member::key_is(std::string_view name) const {
    // Same fast path as string_equals: an unescaped key compares as written.
    if (raw_key.find('\\') == std::string_view::npos) return raw_key == name;
    return key() == name;
}

View::Members::iterator::iterator(const char* next, const char* end) : next_(next), end_(end) {
    // A null next_ is the end iterator made by end(); iterators compare equal by next_ alone.
    if (next_ == nullptr) return;
    next_ = skip_ws(next_, end_);
    // An object whose first non-space byte is '}' is empty, so begin() equals end() at once.
    if (*next_ == '}') {
        next_ = nullptr;
        return;
    }
    read();
}

void View::Members::iterator::read() {
    // next_ is at the opening quote of a key.
    const char* key_end = skip_string(next_, end_);
    // key_end is past the closing quote, so subtracting 2 leaves out both quotes.
    current_.raw_key = std::string_view(next_ + 1, static_cast<std::size_t>(key_end - next_ - 2));
    // The inner skip_ws reaches the ':', + 1 steps over it, and the outer skip_ws reaches the
    // value.
    const char* value = skip_ws(skip_ws(key_end, end_) + 1, end_);  // past ':'
    const char* value_end = skip_value(value, end_);
    current_.value = View(std::string_view(value, static_cast<std::size_t>(value_end - value)));
    // next_ is left just past the value; operator++ looks for ',' or the closing '}' from there.
    next_ = value_end;
}

View::Members::iterator& View::Members::iterator::operator++() {
    const char* p = skip_ws(next_, end_);
    // After a value, checked text holds either ',' and another member or the closing '}', which
    // ends the walk.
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
    // An array whose first non-space byte is ']' is empty, so begin() equals end() at once.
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
    // After an element, checked text holds either ',' and another element or the closing ']',
    // which ends the walk.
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
    // n is tested before each step, so the walk stops once n exceeds limit: with limit 2 and five
    // elements it returns 3, and any result above limit means more than limit.
    for (auto it = begin(); it != end() && n <= limit; ++it) ++n;
    return n;
}

Result<RawValue> to_raw_value(const Value& value) {
    std::string text;
    try {
        // The strict handler throws on a string that is not valid UTF-8, and the exception becomes
        // an error result here.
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
        // Bytes from 0x20 up other than quote and backslash, every non-ASCII byte included, stay
        // in the run and are copied unchanged.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Flush the pending run before the byte that needs escaping; the next run starts after it.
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
        // A signed value equals an unsigned one only when non-negative: -1 and
        // 18446744073709551615 share their bits but compare unequal.
        const auto sv = s.get<std::int64_t>();
        return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
    }
    return a.get<std::int64_t>() == b.get<std::int64_t>();
}

bool number_matches(const Number& n, const Value& pattern) {
    if (const double* d = std::get_if<double>(&n)) {
        // A floating-point number matches only a floating-point pattern, and an integer only an
        // integer one, so 1.0 does not match 1.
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
    // Integers compare by value across signed and unsigned storage, and an integer never equals a
    // non-integer, so 1 and 1.0 differ.
    if (a_int && b_int) return integers_equal(a, b);
    if (a_int || b_int) return false;
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Value::value_t::array: {
            const auto& x = a.get_ref<const Value::array_t&>();
            const auto& y = b.get_ref<const Value::array_t&>();
            // The four-iterator form also requires both arrays to have the same length.
            return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                              [](const Value& p, const Value& q) { return equal(p, q); });
        }
        case Value::value_t::object: {
            const auto& x = a.get_ref<const Value::object_t&>();
            const auto& y = b.get_ref<const Value::object_t&>();
            // Equal sizes plus every key of x found in y with an equal value mean the two key sets
            // are the same.
            if (x.size() != y.size()) return false;
            for (const auto& [k, v] : x) {
                auto it = y.find(k);
                if (it == y.end() || !equal(v, it->second)) return false;
            }
            return true;
        }
        default:
            // The remaining kinds, such as null, booleans, strings and floating-point numbers, use
            // nlohmann's own comparison.
            return a == b;
    }
}

bool matches(View actual, const Value& pattern) {
    // A discarded pattern is a wildcard that matches any value.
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
                // Arrays match position by position and must have the same length: an extra actual
                // element fails here, a missing one fails the final test.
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
                // Every key of the actual object must appear in the pattern.
                if (it == members.end()) return false;
                const auto index = static_cast<std::size_t>(std::distance(members.begin(), it));
                // A repeated key is judged by its last occurrence: for {"a":1,"a":2} against
                // {"a":2} the state goes 2 then 1 and the match succeeds.
                state[index] = matches(m.value, it->second) ? 1 : 2;
            }
            // A pattern key never seen keeps state 0 and fails, so every pattern key must be
            // present.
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
            // Numbers are written by nlohmann's writer from their parsed value, so their spelling
            // can differ from the text, as in 1E2.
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
                // Keys b, a, b sort to a, b, b with the two b's still in document order; the first
                // b is skipped because the next entry has the same key, so the last is kept.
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
        // Any other nlohmann kind falls here.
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
    // One name gives "expected `a`", two give "expected `a` or `b`", and any other count, none
    // included, takes the comma-separated "one of" list.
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

}  // namespace pnl::json
