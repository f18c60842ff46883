// The rules for the paths a request names: its roots as plain local
// absolute paths, its payload files as plain relative paths, and the
// components of both.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace pnl::request {

// The longest root or payload path, in bytes.
inline constexpr std::size_t kMaxPathBytes = 1023;

// A root: returns it lowercased.
[[nodiscard]] Result<std::string> absolute(std::string_view text);
[[nodiscard]] Result<void> relative(std::string_view text);
[[nodiscard]] Result<void> component(std::string_view text);
[[nodiscard]] bool contains(std::string_view parent, std::string_view child);

}  // namespace pnl::request
