// Strict JSON on top of nlohmann/json.
//
// The reader accepts exactly standard JSON (RFC 8259): UTF-8 without a byte
// order mark, whitespace around tokens, nothing but whitespace after the value.
// Nesting is limited to kMaxDepth levels so that a line of millions of
// brackets is refused instead of exhausting the stack of whoever walks it.
// A generic value keeps the last of repeated keys; records decoded from it
// refuse repeated keys, so the reader notes where they occurred.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace pnl::json {

using Value = nlohmann::json;

inline constexpr std::size_t kMaxDepth = 128;

struct DuplicateKey {
    // Identifies the object by its map, whose address outlives moves of the Value.
    const Value::object_t* object;
    std::string key;
};

// A parsed document and the keys that objects in it repeated. Move-only: the
// duplicate records point into the value.
struct Document {
    Value value;
    std::vector<DuplicateKey> duplicates;

    Document() = default;
    Document(Document&&) = default;
    Document& operator=(Document&&) = default;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
};

[[nodiscard]] Result<Document> parse_document(std::string_view text);
[[nodiscard]] Result<Value> parse(std::string_view text);

// JSON value equality in which an integer never equals a floating-point
// number, whatever their values; object key order does not matter.
[[nodiscard]] bool equal(const Value& a, const Value& b);

// Compact text with keys in ascending byte order and non-ASCII characters
// written as they are.
[[nodiscard]] std::string dump_compact(const Value& value);

[[nodiscard]] std::string_view type_name(const Value& value);

// Reads one record (a JSON object) field by field with the strictness the
// launch request needs: every key known, none repeated, required ones present,
// types exact. Errors read like "unknown field `x`" and name the record.
class RecordReader {
public:
    static Result<RecordReader> open(const Document& doc, const Value& value, std::string_view record,
                                     std::initializer_list<std::string_view> known_fields);

    [[nodiscard]] Result<const Value*> required(std::string_view field) const;
    [[nodiscard]] const Value* optional(std::string_view field) const;
    [[nodiscard]] Result<std::string> string(std::string_view field) const;
    [[nodiscard]] Result<std::uint64_t> u64(std::string_view field) const;

    [[nodiscard]] Error invalid_type(std::string_view field, const Value& got, std::string_view expected) const;

private:
    RecordReader(const Value::object_t& object, std::string_view record) : object_(&object), record_(record) {}
    const Value::object_t* object_;
    std::string record_;
};

}  // namespace pnl::json
