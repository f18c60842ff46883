// The process environment, as UTF-8. Windows compares names case-insensitively.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pnl::os {

[[nodiscard]] std::optional<std::string> env_var(std::string_view name);
// Every variable in the order the system keeps them.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> environment();

}  // namespace pnl::os
