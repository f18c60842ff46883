#include "sandbox/spawn_prep.hpp"

#include <algorithm>

namespace pnl::sandbox {
namespace {

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ordered_env_entries(const Environment& env) {
    std::vector<std::pair<std::string, std::string>> entries(env.begin(), env.end());
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const std::string ua = ascii_upper(a.first);
        const std::string ub = ascii_upper(b.first);
        return ua != ub ? ua < ub : a.first < b.first;
    });
    const auto last = std::unique(entries.begin(), entries.end(),
                                  [](const auto& a, const auto& b) { return ascii_upper(a.first) == ascii_upper(b.first); });
    entries.erase(last, entries.end());
    return entries;
}

}  // namespace pnl::sandbox
