// The example launch request, for tests that start from a valid request and
// change one thing.
#pragma once

#include <string>

#include "common/json_value.hpp"

namespace pnl::test {

[[nodiscard]] std::string read_file(const std::string& path);
[[nodiscard]] json::Value example_request();
// Compact JSON and a line feed: what the desktop application writes.
[[nodiscard]] std::string request_line(const json::Value& request);

}  // namespace pnl::test
