// Strict JSON reading, and the one reader of records that every JSON input of
// the program goes through (the launch request, pipe messages, records on disk).
//
// Text is checked once by `check`: exactly standard JSON (RFC 8259), UTF-8
// without a byte order mark, whitespace around tokens, nothing but whitespace
// after the value, well-formed UTF-8 and escapes inside strings (no lone
// surrogates), and at most kMaxDepth nested containers, so that a line of
// millions of brackets is refused instead of exhausting the stack of whoever
// walks it. Every acceptance decision about hostile text is made there and
// nowhere else; what follows only walks text that passed.
//
// A `View` walks checked text in place: a record is decoded straight from it
// into its typed fields, and a value that only needs a few questions answered
// (the request's provider configuration) is never expanded into a tree. A
// tree of nlohmann values costs about 80 bytes for a 3-byte "{}", so an 8 MiB
// line of tiny objects would need hundreds of megabytes as a tree.
//
// Numbers keep the distinctions of the text: written without fraction or
// exponent and within 64 bits, a number is an integer (signed when negative,
// else unsigned); otherwise it is a floating-point number, which must be finite.
//
// Repeated keys: a generic value (`parse`, `View::find`, `dump_compact`,
// `matches`) keeps the last of them, as most readers do; a `Record` refuses a
// repeated field as it reads the object.
//
// Trees of nlohmann values (`Value`: `parse`, `to_value`, `equal`, `matches`)
// are declared in common/json_value.hpp, which only the units that build or
// walk trees include: the library's header costs seconds in every unit that
// parses it.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace pnl::json {

inline constexpr std::size_t kMaxDepth = 128;

enum class Type { null, boolean, integer, floating, string, array, object };

// A number as its text states it; the alternatives mirror Value's three kinds:
// a negative integer (or "-0"), a non-negative integer, a floating-point number.
using Number = std::variant<std::int64_t, std::uint64_t, double>;

class Record;

// A JSON value inside text that `check` accepted. It borrows the text, which
// must outlive it. Queries that do not fit the value's type are programming
// errors; test the type first.
class View {
public:
    [[nodiscard]] Type type() const;
    [[nodiscard]] bool is_null() const { return first() == 'n'; }
    [[nodiscard]] bool is_boolean() const { return first() == 't' || first() == 'f'; }
    [[nodiscard]] bool is_number() const { return first() == '-' || (first() >= '0' && first() <= '9'); }
    [[nodiscard]] bool is_string() const { return first() == '"'; }
    [[nodiscard]] bool is_array() const { return first() == '['; }
    [[nodiscard]] bool is_object() const { return first() == '{'; }

    // The value's own text, without surrounding whitespace.
    [[nodiscard]] std::string_view text() const { return text_; }

    [[nodiscard]] bool boolean() const { return first() == 't'; }
    [[nodiscard]] Number number() const;
    // The string's content with its escapes decoded.
    [[nodiscard]] std::string string() const;
    // The same, appended to `out`.
    void append_string(std::string& out) const;
    // Whether the decoded string equals `expected`, without copying it.
    [[nodiscard]] bool string_equals(std::string_view expected) const;

    class Members;
    class Elements;
    // Members in document order, repeated keys included.
    [[nodiscard]] Members members() const;
    [[nodiscard]] Elements elements() const;
    // The value of the last member named `key`, as a generic value sees it.
    [[nodiscard]] std::optional<View> find(std::string_view key) const;

private:
    friend class RawValue;
    friend Result<View> check(std::string_view text);
    explicit View(std::string_view text) : text_(text) {}
    [[nodiscard]] char first() const { return text_.empty() ? '\0' : text_.front(); }

    std::string_view text_;
};

// One member of an object; its key as written, escapes not yet decoded.
struct Member {
    std::string_view raw_key;
    View value;

    [[nodiscard]] std::string key() const;
    [[nodiscard]] bool key_is(std::string_view name) const;
};

class View::Members {
public:
    class iterator {
    public:
        using value_type = Member;
        using difference_type = std::ptrdiff_t;
        const Member& operator*() const { return current_; }
        const Member* operator->() const { return &current_; }
        iterator& operator++();
        bool operator==(const iterator& other) const { return next_ == other.next_; }

    private:
        friend class Members;
        iterator(const char* next, const char* end);
        void read();
        const char* next_;  // the member after current_, or nullptr at the end
        const char* end_;
        Member current_{{}, View(std::string_view())};
        friend class View;
    };
    [[nodiscard]] iterator begin() const { return iterator(body_, end_); }
    [[nodiscard]] iterator end() const { return iterator(nullptr, end_); }

private:
    friend class View;
    Members(const char* body, const char* end) : body_(body), end_(end) {}
    const char* body_;
    const char* end_;
};

class View::Elements {
public:
    class iterator {
    public:
        using value_type = View;
        using difference_type = std::ptrdiff_t;
        const View& operator*() const { return current_; }
        const View* operator->() const { return &current_; }
        iterator& operator++();
        bool operator==(const iterator& other) const { return next_ == other.next_; }

    private:
        friend class Elements;
        iterator(const char* next, const char* end);
        void read();
        const char* next_;
        const char* end_;
        View current_{std::string_view()};
        friend class View;
    };
    [[nodiscard]] iterator begin() const { return iterator(body_, end_); }
    [[nodiscard]] iterator end() const { return iterator(nullptr, end_); }
    // Counts by walking; stops counting past `limit`.
    [[nodiscard]] std::size_t count(std::size_t limit = std::numeric_limits<std::size_t>::max()) const;

private:
    friend class View;
    Elements(const char* body, const char* end) : body_(body), end_(end) {}
    const char* body_;
    const char* end_;
};

// Checks that `text` is one JSON value and nothing else (see the top of this
// file); the view borrows `text`.
[[nodiscard]] Result<View> check(std::string_view text);

// A value kept as the checked text it was read from: about its own size in
// memory, whatever its shape.
class RawValue {
public:
    RawValue() : text_("null") {}
    explicit RawValue(View value) : text_(value.text()) {}
    // `text` if `check` accepts it, kept as it is written (surrounding
    // whitespace dropped).
    [[nodiscard]] static Result<RawValue> from_text(std::string text);
    [[nodiscard]] static RawValue empty_object() {
        RawValue out;
        out.text_ = "{}";
        return out;
    }

    [[nodiscard]] View view() const { return View(text_); }
    [[nodiscard]] std::string_view text() const { return text_; }

    // Equal text; two spellings of one value differ.
    friend bool operator==(const RawValue&, const RawValue&) = default;

private:
    std::string text_;
};

// Compact text with keys in ascending byte order (the last of repeated keys
// kept) and non-ASCII characters written as they are.
[[nodiscard]] std::string dump_compact(View value);

// `text` as the inside of a JSON string, escaped as nlohmann's writer does
// (the short escapes, \u00xx for other control characters, nothing else), so
// that every writer of the program agrees byte for byte.
void append_escaped(std::string& out, std::string_view text);

[[nodiscard]] std::string_view type_name(View value);

// "unknown variant `x`, expected one of `a`, `b`, `c`" (or "expected `a` or
// `b`", "expected `a`") for a tag or enumeration value outside its table.
[[nodiscard]] Error unknown_variant(std::string_view got, std::initializer_list<std::string_view> expected);

enum class UnknownKeys {
    refuse,  // the launch request, and forms that must be told apart by their keys
    ignore,  // records on disk and on pipes: a newer writer may add fields
};

// Reads one record (a JSON object) field by field. The fields are named up
// front; reading refuses a repeated field, and a key that is not a field when
// unknown keys are refused, as soon as the object reaches it. Getters then
// check each value's exact type and range. Errors name the record:
// "missing field `tty` in SpawnRequest".
//
//     TRY_ASSIGN(const json::Record r, json::Record::read(value, "PayloadFile",
//                {"path", "sha256", "bytes"}, json::UnknownKeys::refuse));
//     TRY_ASSIGN(file.path, r.required<std::string>("path"));
//     TRY_ASSIGN(file.bytes, r.required<std::uint64_t>("bytes"));
//
// Types: std::string, bool, the fixed-width integers, View (any value),
// std::vector of those, std::map<std::string, std::string>; Value (a tree)
// with common/json_value.hpp.
// The record name and field names must be text that outlives the record
// (string literals).
class Record {
public:
    static constexpr std::size_t kMaxFields = 20;

    [[nodiscard]] static Result<Record> read(View value, std::string_view name,
                                             std::initializer_list<std::string_view> fields, UnknownKeys unknown_keys);

    // Absent: "missing field".
    template <class T>
    [[nodiscard]] Result<T> required(std::string_view field) const;
    // Absent or null: nullopt.
    template <class T>
    [[nodiscard]] Result<std::optional<T>> optional(std::string_view field) const;
    // Absent: `fallback`; null is a value of the wrong type.
    template <class T>
    [[nodiscard]] Result<T> value_or(std::string_view field, T fallback) const;
    // A nested record in a field.
    [[nodiscard]] Result<Record> record(std::string_view field, std::string_view name,
                                        std::initializer_list<std::string_view> fields, UnknownKeys unknown_keys) const;

    [[nodiscard]] std::optional<View> find(std::string_view field) const;
    [[nodiscard]] std::string_view name() const { return name_; }

    [[nodiscard]] Error missing(std::string_view field) const;
    [[nodiscard]] Error invalid_type(std::string_view field, View got, std::string_view expected) const;
    [[nodiscard]] Error invalid_value(std::string_view field, std::string_view got, std::string_view expected) const;

private:
    Record() = default;
    [[nodiscard]] std::size_t index_of(std::string_view field) const;

    std::string_view name_;
    std::size_t count_ = 0;
    std::array<std::string_view, kMaxFields> fields_{};
    std::array<std::optional<View>, kMaxFields> values_{};
};

// ---- decoders --------------------------------------------------------------

template <class T>
struct Decoder;

template <>
struct Decoder<std::string> {
    static Result<std::string> decode(const Record& r, std::string_view field, View v) {
        if (!v.is_string()) return pnl::unexpected(r.invalid_type(field, v, "a string"));
        return v.string();
    }
};

template <>
struct Decoder<bool> {
    static Result<bool> decode(const Record& r, std::string_view field, View v) {
        if (!v.is_boolean()) return pnl::unexpected(r.invalid_type(field, v, "a boolean"));
        return v.boolean();
    }
};

template <>
struct Decoder<View> {
    static Result<View> decode(const Record&, std::string_view, View v) { return v; }
};

namespace detail {
// The integer in `v` within [min, max], or the record's error.
[[nodiscard]] Result<std::int64_t> signed_in_range(const Record& r, std::string_view field, View v, std::int64_t min,
                                                   std::int64_t max, std::string_view type);
[[nodiscard]] Result<std::uint64_t> unsigned_in_range(const Record& r, std::string_view field, View v,
                                                      std::uint64_t max, std::string_view type);

template <class T>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else return "i64";
}
}  // namespace detail

template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Decoder<T> {
    static Result<T> decode(const Record& r, std::string_view field, View v) {
        if constexpr (std::is_unsigned_v<T>) {
            TRY_ASSIGN(const std::uint64_t n, detail::unsigned_in_range(r, field, v, std::numeric_limits<T>::max(),
                                                                        detail::integer_name<T>()));
            return static_cast<T>(n);
        } else {
            TRY_ASSIGN(const std::int64_t n,
                       detail::signed_in_range(r, field, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                               detail::integer_name<T>()));
            return static_cast<T>(n);
        }
    }
};

template <class T>
struct Decoder<std::vector<T>> {
    static Result<std::vector<T>> decode(const Record& r, std::string_view field, View v) {
        if (!v.is_array()) return pnl::unexpected(r.invalid_type(field, v, "a sequence"));
        std::vector<T> out;
        for (const View item : v.elements()) {
            TRY_ASSIGN(T value, Decoder<T>::decode(r, field, item));
            out.push_back(std::move(value));
        }
        return out;
    }
};

template <>
struct Decoder<std::map<std::string, std::string>> {
    // A repeated name keeps its last value, as the block of names it describes would.
    static Result<std::map<std::string, std::string>> decode(const Record& r, std::string_view field, View v) {
        if (!v.is_object()) return pnl::unexpected(r.invalid_type(field, v, "a map of strings"));
        std::map<std::string, std::string> out;
        for (const Member& m : v.members()) {
            TRY_ASSIGN(std::string value, Decoder<std::string>::decode(r, field, m.value));
            out.insert_or_assign(m.key(), std::move(value));
        }
        return out;
    }
};

template <class T>
Result<T> Record::required(std::string_view field) const {
    const std::optional<View> v = find(field);
    if (!v) return pnl::unexpected(missing(field));
    return Decoder<T>::decode(*this, field, *v);
}

template <class T>
Result<std::optional<T>> Record::optional(std::string_view field) const {
    const std::optional<View> v = find(field);
    if (!v || v->is_null()) return std::optional<T>();
    TRY_ASSIGN(T value, Decoder<T>::decode(*this, field, *v));
    return std::optional<T>(std::move(value));
}

template <class T>
Result<T> Record::value_or(std::string_view field, T fallback) const {
    const std::optional<View> v = find(field);
    if (!v) return fallback;
    return Decoder<T>::decode(*this, field, *v);
}

}  // namespace pnl::json
