#include "protocol/json_writer.hpp"

#include "common/utf.hpp"

namespace pnl::protocol {
namespace {

// Stream data arrives as base64, all ASCII; only other text needs the full check.
bool valid_text(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return utf::valid_utf8(text);
    }
    return true;
}

}  // namespace

void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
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

void JsonWriter::escaped(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t run = 0;  // start of the pending run of bytes that need no escape
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out_.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            default:
                out_ += "\\u00";
                out_ += kHex[c >> 4];
                out_ += kHex[c & 15];
        }
    }
    out_.append(text.data() + run, text.size() - run);
}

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

bool JsonWriter::value(const json::Value& value) {
    std::string text;
    try {
        text = json::dump_compact(value);
    } catch (const json::Value::type_error&) {
        return false;  // a string in it is not valid UTF-8
    }
    before_value();
    out_ += text;
    return true;
}

bool JsonWriter::value(const nlohmann::ordered_json& value) {
    std::string text;
    try {
        text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const nlohmann::ordered_json::type_error&) {
        return false;  // a string in it is not valid UTF-8
    }
    before_value();
    out_ += text;
    return true;
}

}  // namespace pnl::protocol
