// The JSON form of native path text as policy entries carry it: a plain
// string, read without validation.
#pragma once

#include "common/error.hpp"
#include "common/json_value.hpp"
#include "permissions/path_uri.hpp"

namespace pnl::permissions {

[[nodiscard]] json::Value to_json(const LegacyAppPathString& path);
[[nodiscard]] Result<LegacyAppPathString> legacy_app_path_from_json(const json::Value& value);

}  // namespace pnl::permissions
