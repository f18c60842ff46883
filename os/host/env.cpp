/*
 * Reads the process environment: one variable through getenv, or every "NAME=value" entry of
 * environ, split into name and value pairs.
 */
#include <cstdlib>
#include <cstring>

#include "os/env.hpp"

extern char** environ;

namespace pnl::os {

std::optional<std::string> env_var(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

std::vector<std::pair<std::string, std::string>> environment() {
    std::vector<std::pair<std::string, std::string>> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const char* eq = std::strchr(*e, '=');
        // Entries without an '=' are skipped.
        if (eq == nullptr) continue;
        // The entry is split at its first '=', so "A=b=c" gives the name "A" and the value "b=c".
        out.emplace_back(std::string(*e, static_cast<std::size_t>(eq - *e)), std::string(eq + 1));
    }
    return out;
}

}  // namespace pnl::os
