// Reading checked JSON text: the pieces the checker (json_check.cpp) and the
// view over checked text (json.cpp) both need.
#pragma once

#include <string_view>

#include "common/ascii.hpp"
#include "common/json.hpp"

namespace pnl::json::text {

constexpr bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Four hexadecimal digits at p (the caller made sure four bytes
// are there), or -1 when one of them is not a hexadecimal digit.
inline int hex4(const char* p) {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = ascii_hex_value(p[i]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// The number a checked token states (see the top of json.hpp).
Number number_of(std::string_view token);

}  // namespace pnl::json::text
