// Looking into a directory: whether a path is one, the names it holds, and
// removing a file entry from it. Paths are Windows path text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace pnl::os {

// False also when the path cannot be examined.
[[nodiscard]] bool is_existing_directory(std::string_view path);

// The names of the entries, without "." and "..", in no particular order.
[[nodiscard]] Result<std::vector<std::string>> list_directory_names(std::string_view path);

// Deletes the file at `path` (not a directory).
[[nodiscard]] Result<void> remove_file_entry(std::string_view path);

}  // namespace pnl::os
