/*
 * Appends compact JSON to a string the caller owns, in the order of the calls, and keeps only
 * enough state to place commas. has_member_ holds one flag per open container: before_value puts a
 * comma before every array value after the first, and key does the same for object members. key
 * also sets after_key_ so that the value following it adds no second comma. Every end_object or
 * end_array must match an earlier begin, and key must be called inside an open container.
 */
#include "protocol/json_writer.hpp"

#include "common/utf.hpp"

namespace pnl::protocol {
namespace {

// Stream data arrives as base64, all ASCII; only other text needs the full check.
bool valid_text(std::string_view text) {
    // The scan comes first so all-ASCII text such as base64 skips the full check; a single high
    // byte sends the whole text to valid_utf8.
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return utf::valid_utf8(text);
    }
    return true;
}

}  // namespace

void JsonWriter::before_value() {
    // The comma for this member was already written by key.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // A top-level value has no container, so it never gets a comma.
    if (!has_member_.empty()) {
        if (has_member_.back()) out_ += ',';
        has_member_.back() = true;
    }
}

void JsonWriter::begin_object() {
    before_value();
    out_ += '{';
    has_member_.push_back(false);
}

void JsonWriter::end_object() {
    has_member_.pop_back();
    out_ += '}';
}

void JsonWriter::begin_array() {
    before_value();
    out_ += '[';
    has_member_.push_back(false);
}

void JsonWriter::end_array() {
    has_member_.pop_back();
    out_ += ']';
}

bool JsonWriter::key(std::string_view name) {
    // The check runs before anything is appended, so a refused key leaves out_ as it was.
    if (!valid_text(name)) return false;
    if (has_member_.back()) out_ += ',';
    has_member_.back() = true;
    out_ += '"';
    escaped(name);
    out_ += "\":";
    after_key_ = true;
    return true;
}

bool JsonWriter::string(std::string_view text) {
    if (!valid_text(text)) return false;
    before_value();
    out_ += '"';
    escaped(text);
    out_ += '"';
    return true;
}

void JsonWriter::escaped(std::string_view text) { json::append_escaped(out_, text); }

void JsonWriter::unsigned_number(std::uint64_t value) {
    before_value();
    out_ += std::to_string(value);
}

void JsonWriter::signed_number(std::int64_t value) {
    before_value();
    out_ += std::to_string(value);
}

void JsonWriter::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
}

void JsonWriter::null() {
    before_value();
    out_ += "null";
}

void JsonWriter::raw(const json::RawValue& value) {
    before_value();
    out_ += value.text();
}

}  // namespace pnl::protocol
