// Preparing a sandboxed spawn: the child's environment as the sandbox hands
// it on.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace pnl::sandbox {

using Environment = std::map<std::string, std::string>;

// The environment in the order Windows keeps an environment block: by name
// upper-cased, ties by the exact name; of names equal ignoring ASCII case only
// the first is kept, since Windows would see them as one variable.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> ordered_env_entries(const Environment& env);

}  // namespace pnl::sandbox
