/*
 * Reads a JSON object into a Record: a fixed list of expected field names, each matched to at most
 * one member's value. Record::read fills values_ once, rejecting non-objects, duplicate keys and,
 * unless told to ignore them, unknown keys. find and record then look fields up by name, and the
 * error helpers build messages naming both the field and the record. The detail functions turn an
 * integer field into a value bounded by a caller's range.
 */
#include "common/json.hpp"

namespace pnl::json {

// ---- Record -----------------------------------------------------------------------

Result<Record> Record::read(View value, std::string_view name, std::initializer_list<std::string_view> fields,
                            UnknownKeys unknown_keys) {
    // More names than fields_ can hold is a programming error, not bad input.
    if (fields.size() > kMaxFields) unreachable("a record with more fields than Record::kMaxFields");
    if (!value.is_object()) {
        return fail("invalid type: " + std::string(type_name(value)) + ", expected " + std::string(name));
    }
    Record r;
    r.name_ = name;
    r.count_ = fields.size();
    // Field i's value lands in values_[i], so a name's position in the list is its slot.
    std::copy(fields.begin(), fields.end(), r.fields_.begin());
    std::string decoded;
    for (const Member& m : value.members()) {
        // A key written with escapes is decoded once, not once per field.
        std::string_view key = m.raw_key;
        // Keys without a backslash are compared as raw text; only escaped ones are decoded, into a
        // buffer reused across members.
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
        // An occupied slot means the key appeared before: {"a":1,"a":2} fails here instead of
        // keeping either value.
        if (r.values_[i]) return fail("duplicate field `" + std::string(r.fields_[i]) + "` in " + std::string(name));
        r.values_[i] = m.value;
    }
    return r;
}

std::size_t Record::index_of(std::string_view field) const {
    for (std::size_t i = 0; i < count_; ++i) {
        if (fields_[i] == field) return i;
    }
    // Asking for a field that was not passed to read is a programming error, not bad input.
    unreachable("a record field that the record was not read with");
}

// nullopt when the object lacked the field.
std::optional<View> Record::find(std::string_view field) const { return values_[index_of(field)]; }

Result<Record> Record::record(std::string_view field, std::string_view name,
                              std::initializer_list<std::string_view> fields, UnknownKeys unknown_keys) const {
    // An absent nested object gives a missing-field error; a present one is read as its own record
    // with its own name and fields.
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
    // Anything whose type is not integer fails as a type mismatch rather than a range error.
    if (v.type() != Type::integer) return pnl::unexpected(r.invalid_type(field, v, type));
    const Number n = v.number();
    // A uint64 value is checked against max before the cast, so one above the int64 range never
    // turns negative. Example: with min -128 and max 127, "200" fails here and "-129" below.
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
    // u stays 0 for "-0", which then passes any max.
    std::uint64_t u = 0;
    if (const std::uint64_t* p = std::get_if<std::uint64_t>(&n)) {
        u = *p;
    } else if (std::get<std::int64_t>(n) != 0) {  // "-0" is zero; every other signed integer is negative
        return pnl::unexpected(r.invalid_value(field, v.text(), type));
    }
    // Example: with max 255, "256" fails here and "-1" above, both as invalid values quoting the
    // text.
    if (u > max) return pnl::unexpected(r.invalid_value(field, v.text(), type));
    return u;
}

}  // namespace detail

}  // namespace pnl::json
