// Trees of JSON values (nlohmann's), for the few units that build or compare
// whole values: the provider-configuration check, records written back in a
// canonical form, tests. Everything else reads checked text through the
// views of common/json.hpp and never parses the library's header.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace pnl::json {

using Value = nlohmann::json;

// A tree of the value; costs memory in proportion to the value's size.
[[nodiscard]] Value to_value(View value);

// A generic tree of the text's value.
[[nodiscard]] Result<Value> parse(std::string_view text);

// The tree as compact checked text.
[[nodiscard]] Result<RawValue> to_raw_value(const Value& value);

// JSON value equality in which an integer never equals a floating-point
// number, whatever their values; object key order does not matter.
[[nodiscard]] bool equal(const Value& a, const Value& b);

// `equal` between a value in text and a tree, with one addition: a discarded
// value in `pattern` (Value(Value::value_t::discarded)) matches anything.
// Walks the text once and stops at the first difference, so hostile text
// costs no memory.
[[nodiscard]] bool matches(View actual, const Value& pattern);

// Compact text with keys in ascending byte order and non-ASCII characters
// written as they are, as `dump_compact(View)` writes it.
[[nodiscard]] std::string dump_compact(const Value& value);

[[nodiscard]] std::string_view type_name(const Value& value);

template <>
struct Decoder<Value> {
    static Result<Value> decode(const Record&, std::string_view, View v) { return to_value(v); }
};

}  // namespace pnl::json
