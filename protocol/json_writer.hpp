// Compact JSON written in the order the caller gives, for records whose key
// order is part of their wire form. Strings are checked: text that is not
// valid UTF-8 cannot be written, and the writer says so instead of emitting
// invalid JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace pnl::protocol {

// What a record's writer says when a string it was given is not UTF-8.
inline constexpr std::string_view kPathNotUtf8 = "path contains invalid UTF-8 characters";
inline constexpr std::string_view kTextNotUtf8 = "text contains invalid UTF-8 characters";

class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // False when the key is not valid UTF-8.
    [[nodiscard]] bool key(std::string_view name);

    // False when the text is not valid UTF-8.
    [[nodiscard]] bool string(std::string_view text);
    void unsigned_number(std::uint64_t value);
    void signed_number(std::int64_t value);
    void boolean(bool value);
    void null();
    // A whole value as its checked text stands.
    void raw(const json::RawValue& value);

private:
    void before_value();
    void escaped(std::string_view text);

    std::string& out_;
    // Per open container: whether a member has been written (so the next needs a comma).
    std::vector<bool> has_member_;
    bool after_key_ = false;
};

}  // namespace pnl::protocol
