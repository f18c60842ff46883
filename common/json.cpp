#include "common/json.hpp"

#include <algorithm>

namespace pnl::json {
namespace {

// Builds the value iteratively (the parser keeps its own explicit stack), so no
// recursion depends on the input's nesting.
class DomBuilder {
public:
    using number_integer_t = Value::number_integer_t;
    using number_unsigned_t = Value::number_unsigned_t;
    using number_float_t = Value::number_float_t;
    using string_t = Value::string_t;
    using binary_t = Value::binary_t;

    explicit DomBuilder(Document& doc) : doc_(doc) {}

    bool null() { return put(Value(nullptr)); }
    bool boolean(bool v) { return put(Value(v)); }
    bool number_integer(number_integer_t v) { return put(Value(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(Value(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(Value(v)); }
    bool string(string_t& v) { return put(Value(std::move(v))); }
    bool binary(binary_t&) {
        error_ = "binary values are not JSON";
        return false;
    }
    bool start_object(std::size_t) { return open(Value::object()); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& k) {
        auto& object = stack_.back()->get_ref<Value::object_t&>();
        auto [it, inserted] = object.try_emplace(k, nullptr);
        if (!inserted) {
            doc_.duplicates.push_back({&object, k});
            // The last occurrence wins. A record nested in the replaced value
            // could leave a stale note behind, but only inside an object that
            // is itself noted here, and records refuse such an object first.
            it->second = nullptr;
        }
        pending_ = &it->second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        if (error_.empty()) error_ = ex.what();
        return false;
    }

    const std::string& error() const { return error_; }

private:
    Value* place(Value v) {
        if (stack_.empty()) {
            doc_.value = std::move(v);
            return &doc_.value;
        }
        Value& top = *stack_.back();
        if (top.is_array()) {
            auto& array = top.get_ref<Value::array_t&>();
            array.push_back(std::move(v));
            return &array.back();
        }
        *pending_ = std::move(v);
        return pending_;
    }
    bool put(Value v) {
        place(std::move(v));
        return true;
    }
    bool open(Value v) {
        if (stack_.size() >= kMaxDepth) {
            error_ = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
            return false;
        }
        stack_.push_back(place(std::move(v)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    Document& doc_;
    // Containers being filled. A parent array grows only after its open child
    // has closed, so the pointers stay valid while they are on the stack.
    std::vector<Value*> stack_;
    Value* pending_ = nullptr;
    std::string error_;
};

}  // namespace

Result<Document> parse_document(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) return fail("JSON text begins with a byte order mark");
    // nlohmann's reader takes a NUL byte for the end of input and would accept
    // "1\0garbage"; a raw NUL is never valid JSON, inside a string or out.
    if (text.find('\0') != std::string_view::npos) return fail("JSON text contains a NUL byte");
    Document doc;
    DomBuilder builder(doc);
    const bool ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                                     /*strict=*/true, /*ignore_comments=*/false);
    if (!ok) return fail(builder.error().empty() ? "invalid JSON" : builder.error());
    return doc;
}

Result<Value> parse(std::string_view text) {
    TRY_ASSIGN(Document doc, parse_document(text));
    return std::move(doc.value);
}

bool equal(const Value& a, const Value& b) {
    const bool a_int = a.is_number_integer();  // signed or unsigned
    const bool b_int = b.is_number_integer();
    if (a_int && b_int) {
        if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        if (a.is_number_unsigned() || b.is_number_unsigned()) {
            const Value& u = a.is_number_unsigned() ? a : b;
            const Value& s = a.is_number_unsigned() ? b : a;
            const auto sv = s.get<std::int64_t>();
            return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
        }
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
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

std::string dump_compact(const Value& value) {
    // nlohmann's object map is ordered by std::less<std::string>, which is byte order.
    return value.dump(-1, ' ', /*ensure_ascii=*/false, Value::error_handler_t::strict);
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

Result<RecordReader> RecordReader::open(const Document& doc, const Value& value, std::string_view record,
                                        std::initializer_list<std::string_view> known_fields) {
    if (!value.is_object()) {
        return fail("invalid type: " + std::string(type_name(value)) + ", expected " + std::string(record));
    }
    const auto& object = value.get_ref<const Value::object_t&>();
    for (const auto& dup : doc.duplicates) {
        if (dup.object == &object) return fail("duplicate field `" + dup.key + "` in " + std::string(record));
    }
    for (const auto& [key, _] : object) {
        if (std::find(known_fields.begin(), known_fields.end(), key) == known_fields.end()) {
            return fail("unknown field `" + key + "` in " + std::string(record));
        }
    }
    return RecordReader(object, record);
}

const Value* RecordReader::optional(std::string_view field) const {
    auto it = object_->find(std::string(field));
    return it == object_->end() ? nullptr : &it->second;
}

Result<const Value*> RecordReader::required(std::string_view field) const {
    if (const Value* v = optional(field)) return v;
    return fail("missing field `" + std::string(field) + "` in " + record_);
}

Error RecordReader::invalid_type(std::string_view field, const Value& got, std::string_view expected) const {
    return Error("invalid type for `" + std::string(field) + "` in " + record_ + ": " + std::string(type_name(got)) +
                 ", expected " + std::string(expected));
}

Result<std::string> RecordReader::string(std::string_view field) const {
    TRY_ASSIGN(const Value* v, required(field));
    if (!v->is_string()) return pnl::unexpected(invalid_type(field, *v, "a string"));
    return v->get<std::string>();
}

Result<std::uint64_t> RecordReader::u64(std::string_view field) const {
    TRY_ASSIGN(const Value* v, required(field));
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    // "-0" arrives as a signed zero; every other signed integer is negative.
    if (v->is_number_integer() && v->get<std::int64_t>() == 0) return 0;
    return pnl::unexpected(invalid_type(field, *v, "a non-negative 64-bit integer"));
}

}  // namespace pnl::json
