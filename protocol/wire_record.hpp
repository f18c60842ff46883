// Reading records that arrive on a pipe. Unlike the launch request, a pipe
// record may carry keys this side does not know (a newer peer adds fields),
// so unknown keys are ignored; a key given twice is still refused, and every
// value must have exactly its type and range. Errors name the record and the
// field: "missing field `tty` in SpawnRequest".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace pnl::protocol {

class WireRecord {
public:
    // `value` must be an object of `doc`, which knows its repeated keys.
    [[nodiscard]] static Result<WireRecord> open(const json::Document& doc, const json::Value& value,
                                                 std::string_view record);

    [[nodiscard]] const json::Value* find(std::string_view field) const;
    [[nodiscard]] Result<const json::Value*> required(std::string_view field) const;

    [[nodiscard]] Result<std::string> string(std::string_view field) const;
    [[nodiscard]] Result<bool> boolean(std::string_view field) const;
    // An integer from 0 to `max`; `type` names the range in errors ("u16").
    [[nodiscard]] Result<std::uint64_t> unsigned_integer(std::string_view field, std::uint64_t max,
                                                         std::string_view type) const;
    [[nodiscard]] Result<std::int64_t> signed_integer(std::string_view field, std::int64_t min, std::int64_t max,
                                                      std::string_view type) const;
    // Absent or null: nullopt.
    [[nodiscard]] Result<std::optional<std::string>> optional_string(std::string_view field) const;
    [[nodiscard]] Result<std::optional<std::uint64_t>> optional_unsigned(std::string_view field, std::uint64_t max,
                                                                         std::string_view type) const;
    [[nodiscard]] Result<std::vector<std::string>> string_array(std::string_view field) const;
    [[nodiscard]] Result<std::vector<std::uint64_t>> unsigned_array(std::string_view field, std::uint64_t max,
                                                                    std::string_view type) const;
    // An object of strings. A repeated name keeps its last value, as the
    // environment block it describes would.
    [[nodiscard]] Result<std::map<std::string, std::string>> string_map(std::string_view field) const;
    // A nested record.
    [[nodiscard]] Result<WireRecord> record(std::string_view field, std::string_view record) const;

    [[nodiscard]] const std::string& name() const { return record_; }
    [[nodiscard]] Error invalid_type(std::string_view field, const json::Value& got, std::string_view expected) const;

private:
    WireRecord(const json::Document& doc, const json::Value::object_t& object, std::string_view record)
        : doc_(&doc), object_(&object), record_(record) {}
    [[nodiscard]] Result<std::uint64_t> as_unsigned(std::string_view field, const json::Value& v, std::uint64_t max,
                                                    std::string_view type) const;

    const json::Document* doc_;
    const json::Value::object_t* object_;
    std::string record_;
};

// "unknown variant `x`, expected one of `a`, `b`" for a tag outside its table.
[[nodiscard]] Error unknown_variant(std::string_view got, std::initializer_list<std::string_view> expected);

}  // namespace pnl::protocol
