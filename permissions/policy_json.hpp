// The written JSON form of policy entries. Apart from policy.hpp so that the
// users of policies do not parse the JSON library's header; the readers take
// checked text and stay in policy.hpp.
#pragma once

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "permissions/policy.hpp"

namespace pnl::permissions {

// Written JSON keeps the field order of each form.
using OrderedJson = nlohmann::ordered_json;

[[nodiscard]] Result<OrderedJson> to_json(const FileSystemSandboxEntry& entry);
[[nodiscard]] Result<OrderedJson> to_json(const FileSystemPath& path);
[[nodiscard]] OrderedJson to_json(const FileSystemSpecialPath& special);
[[nodiscard]] OrderedJson to_json(NetworkSandboxPolicy policy);

}  // namespace pnl::permissions
