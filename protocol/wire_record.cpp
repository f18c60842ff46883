/*
 * Reads typed fields from one JSON object of a parsed document, and turns each missing, mistyped
 * or out-of-range value into an error that names the field and the record. open accepts only an
 * object whose address is absent from the document's duplicate list. Every accessor then looks its
 * key up through find, and required adds the missing-field error. The unsigned readers share
 * as_unsigned. record reopens a nested object against the same document, so repeated keys are
 * refused at every level. A WireRecord holds pointers to the document and the object, which must
 * outlive it.
 */
#include "protocol/wire_record.hpp"

namespace pnl::protocol {

Result<WireRecord> WireRecord::open(const json::Document& doc, const json::Value& value, std::string_view record) {
    // A value that is not an object names the record itself in the error rather than a field, for
    // example "invalid type: array, expected SpawnRequest".
    if (!value.is_object()) {
        return fail("invalid type: " + std::string(json::type_name(value)) + ", expected " + std::string(record));
    }
    const auto& object = value.get_ref<const json::Value::object_t&>();
    // Duplicates are matched by the address of the object that held them, so a repeated key in
    // some other object does not refuse this one.
    for (const auto& dup : doc.duplicates) {
        if (dup.object == &object) return fail("duplicate field `" + dup.key + "` in " + std::string(record));
    }
    return WireRecord(doc, object, record);
}

const json::Value* WireRecord::find(std::string_view field) const {
    // The pointer returned points into the borrowed object and is null when the key is absent; a
    // present JSON null is returned as a value.
    auto it = object_->find(std::string(field));
    return it == object_->end() ? nullptr : &it->second;
}

Result<const json::Value*> WireRecord::required(std::string_view field) const {
    // Every required accessor goes through here, so an absent key always gives the missing-field
    // error before any type check.
    if (const json::Value* v = find(field)) return v;
    return fail("missing field `" + std::string(field) + "` in " + record_);
}

Error WireRecord::invalid_type(std::string_view field, const json::Value& got, std::string_view expected) const {
    return Error("invalid type for `" + std::string(field) + "` in " + record_ + ": " +
                 std::string(json::type_name(got)) + ", expected " + std::string(expected));
}

Result<std::string> WireRecord::string(std::string_view field) const {
    TRY_ASSIGN(const json::Value* v, required(field));
    if (!v->is_string()) return pnl::unexpected(invalid_type(field, *v, "a string"));
    return v->get<std::string>();
}

Result<bool> WireRecord::boolean(std::string_view field) const {
    TRY_ASSIGN(const json::Value* v, required(field));
    if (!v->is_boolean()) return pnl::unexpected(invalid_type(field, *v, "a boolean"));
    return v->get<bool>();
}

Result<std::uint64_t> WireRecord::as_unsigned(std::string_view field, const json::Value& v, std::uint64_t max,
                                              std::string_view type) const {
    std::uint64_t n = 0;
    // Unsigned JSON numbers are taken as they are; a signed integer is accepted only when it is
    // zero; floats, strings and everything else fail as the wrong type.
    if (v.is_number_unsigned()) {
        n = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
        // "-0" arrives as a signed zero; every other signed integer is negative.
        if (v.get<std::int64_t>() != 0) {
            return fail("invalid value for `" + std::string(field) + "` in " + record_ + ": " +
                        std::to_string(v.get<std::int64_t>()) + ", expected " + std::string(type));
        }
    } else {
        return pnl::unexpected(invalid_type(field, v, type));
    }
    // The range check runs after the type check: with max 65535 and type "u16", 70000 gives
    // "invalid value for `port` in X: 70000, expected u16".
    if (n > max) {
        return fail("invalid value for `" + std::string(field) + "` in " + record_ + ": " + std::to_string(n) +
                    ", expected " + std::string(type));
    }
    return n;
}

Result<std::uint64_t> WireRecord::unsigned_integer(std::string_view field, std::uint64_t max,
                                                   std::string_view type) const {
    TRY_ASSIGN(const json::Value* v, required(field));
    return as_unsigned(field, *v, max, type);
}

Result<std::int64_t> WireRecord::signed_integer(std::string_view field, std::int64_t min, std::int64_t max,
                                                std::string_view type) const {
    TRY_ASSIGN(const json::Value* v, required(field));
    if (!v->is_number_integer()) return pnl::unexpected(invalid_type(field, *v, type));
    // The parser may store a non-negative integer as unsigned, so it is compared against max as
    // unsigned; only a signed integer is checked against both bounds. With min -5 and max 5, both
    // 7 and -6 fail.
    const bool fits = v->is_number_unsigned() ? v->get<std::uint64_t>() <= static_cast<std::uint64_t>(max)
                                              : v->get<std::int64_t>() >= min && v->get<std::int64_t>() <= max;
    if (!fits) {
        // dump prints the value as JSON text, whichever of the two integer kinds it is stored as.
        return fail("invalid value for `" + std::string(field) + "` in " + record_ + ": " + v->dump() +
                    ", expected " + std::string(type));
    }
    return v->is_number_unsigned() ? static_cast<std::int64_t>(v->get<std::uint64_t>()) : v->get<std::int64_t>();
}

Result<std::optional<std::string>> WireRecord::optional_string(std::string_view field) const {
    const json::Value* v = find(field);
    // Absent and null both give nullopt, so the caller cannot tell them apart; any other
    // non-string is still an error.
    if (v == nullptr || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return pnl::unexpected(invalid_type(field, *v, "a string or null"));
    return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<std::uint64_t>> WireRecord::optional_unsigned(std::string_view field, std::uint64_t max,
                                                                   std::string_view type) const {
    const json::Value* v = find(field);
    // A present, non-null value must pass the same checks as a required one, range included.
    if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>();
    TRY_ASSIGN(const std::uint64_t n, as_unsigned(field, *v, max, type));
    return std::optional<std::uint64_t>(n);
}

Result<std::vector<std::string>> WireRecord::string_array(std::string_view field) const {
    TRY_ASSIGN(const json::Value* v, required(field));
    if (!v->is_array()) return pnl::unexpected(invalid_type(field, *v, "an array of strings"));
    std::vector<std::string> out;
    out.reserve(v->size());
    // The first non-string element stops the read. Its error names the array's field and the
    // element's type, but not its position.
    for (const auto& item : *v) {
        if (!item.is_string()) return pnl::unexpected(invalid_type(field, item, "a string"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

Result<std::vector<std::uint64_t>> WireRecord::unsigned_array(std::string_view field, std::uint64_t max,
                                                              std::string_view type) const {
    TRY_ASSIGN(const json::Value* v, required(field));
    if (!v->is_array()) return pnl::unexpected(invalid_type(field, *v, "an array"));
    std::vector<std::uint64_t> out;
    out.reserve(v->size());
    for (const auto& item : *v) {
        // Each element is range-checked on its own, and the first failure ends the read without a
        // partial result.
        TRY_ASSIGN(const std::uint64_t n, as_unsigned(field, item, max, type));
        out.push_back(n);
    }
    return out;
}

Result<std::map<std::string, std::string>> WireRecord::string_map(std::string_view field) const {
    TRY_ASSIGN(const json::Value* v, required(field));
    if (!v->is_object()) return pnl::unexpected(invalid_type(field, *v, "a map of strings"));
    std::map<std::string, std::string> out;
    // Values must all be strings; the first one that is not fails the whole map.
    for (const auto& [name, value] : v->items()) {
        if (!value.is_string()) return pnl::unexpected(invalid_type(field, value, "a string"));
        out.emplace(name, value.get<std::string>());
    }
    return out;
}

Result<WireRecord> WireRecord::record(std::string_view field, std::string_view record) const {
    TRY_ASSIGN(const json::Value* v, required(field));
    // Opening against the same document lets the nested object's duplicate keys be found too. A
    // non-object gives the record-level type error that names the nested record.
    return open(*doc_, *v, record);
}

Error unknown_variant(std::string_view got, std::initializer_list<std::string_view> expected) {
    std::string message = "unknown variant `" + std::string(got) + "`, expected one of ";
    bool first = true;
    for (auto name : expected) {
        // Each name after the first gets a ", " before it. An empty list leaves the message ending
        // at "expected one of ".
        if (!first) message += ", ";
        first = false;
        message += "`" + std::string(name) + "`";
    }
    return Error(std::move(message));
}

}  // namespace pnl::protocol
