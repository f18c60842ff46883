// The JSON form of an absolute path: a plain string. Apart from
// absolute_path.hpp so that the many users of paths do not parse the JSON
// library's header.
#pragma once

#include "common/error.hpp"
#include "common/json_value.hpp"
#include "permissions/absolute_path.hpp"

namespace pnl::permissions {

// "path contains invalid UTF-8 characters" for text that is not UTF-8.
[[nodiscard]] Result<json::Value> to_json(const AbsolutePathBuf& path);
// Reading resolves relative text against the per-thread deserialisation base
// (AbsolutePathBufGuard) and refuses it when none is set.
[[nodiscard]] Result<AbsolutePathBuf> absolute_path_from_json(const json::Value& value);

}  // namespace pnl::permissions
