// Joining Windows path text: a folder and a name under it.
#pragma once

#include <string>
#include <string_view>

namespace pnl {

// `dir` and `name` with one separator between them; a folder that already
// ends in one (either kind) gets no second.
[[nodiscard]] inline std::string join_path(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
    out += name;
    return out;
}

}  // namespace pnl
