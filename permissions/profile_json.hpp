// The written JSON form of a permission profile (the tagged form). Apart from
// profile.hpp so that the users of profiles do not parse the JSON library's
// header.
#pragma once

#include "common/error.hpp"
#include "common/json.hpp"
#include "permissions/policy_json.hpp"
#include "permissions/profile.hpp"

namespace pnl::permissions {

// An entry whose path cannot be written fails it.
[[nodiscard]] Result<OrderedJson> to_json(const PermissionProfile& profile);
// The same value as compact checked text, members in the order written:
// the form a spawn request carries. Text that is not UTF-8 cannot be
// written: "text contains invalid UTF-8 characters".
[[nodiscard]] Result<json::RawValue> to_json_text(const PermissionProfile& profile);

}  // namespace pnl::permissions
