#include "sandbox/spawn_prep.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "common/ascii.hpp"
#include "common/path_text.hpp"
#include "os/env.hpp"
#include "os/file_copy.hpp"
#include "os/file_store.hpp"
#include "permissions/absolute_path.hpp"
#include "protocol/loopback_proxy.hpp"
#include "sandbox/root_gathering.hpp"

namespace pnl::sandbox {
namespace {

// Spellings of the Unix null device, lower case. Besides "/dev/null", the
// backslash forms that tools produce when they turn the slashes of that path
// into Windows separators, once or with each separator escaped twice over:
// on Windows each of them would name a file on the current drive.
constexpr std::array<std::string_view, 3> kNullDeviceSpellings = {
    "/dev/null",
    R"(\dev\null)",
    R"(\\\\dev\\\\null)",
};

void set_if_absent(Environment& env, std::string_view key, std::string_view value) {
    env.try_emplace(std::string(key), value);
}

// A count of configuration entries as Git reads it: an optional plus sign
// and decimal digits. Room for the two entries added is left, so that the
// numbering never wraps; a count that leaves none does not parse.
std::optional<std::uint64_t> config_count(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value > std::numeric_limits<std::uint64_t>::max() - 2) return std::nullopt;
    return value;
}

bool holds_git_entry(std::string_view dir) {
    const auto stat = os::file_stat(join_path(dir, ".git"), os::FollowLinks::yes);
    return stat && stat->has_value();
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ordered_env_entries(const Environment& env) {
    std::vector<std::pair<std::string, std::string>> entries(env.begin(), env.end());
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const std::string ua = ascii_uppercase(a.first);
        const std::string ub = ascii_uppercase(b.first);
        return ua != ub ? ua < ub : a.first < b.first;
    });
    const auto last = std::unique(entries.begin(), entries.end(),
                                  [](const auto& a, const auto& b) { return ascii_uppercase(a.first) == ascii_uppercase(b.first); });
    entries.erase(last, entries.end());
    return entries;
}

void normalize_null_device_env(Environment& env) {
    for (auto& [key, value] : env) {
        const std::string folded = ascii_lowercase(protocol::trim_white_space(value));
        if (std::find(kNullDeviceSpellings.begin(), kNullDeviceSpellings.end(), folded) != kNullDeviceSpellings.end()) {
            value = kWindowsNullDevice;
        }
    }
}

void ensure_non_interactive_pager(Environment& env) {
    set_if_absent(env, "GIT_PAGER", kNonInteractivePager);
    set_if_absent(env, "PAGER", kNonInteractivePager);
    set_if_absent(env, "LESS", "");
}

void inherit_path_env(Environment& env) {
    for (std::string_view key : {std::string_view("PATH"), std::string_view("PATHEXT")}) {
        if (env.contains(std::string(key))) continue;
        if (auto own = os::env_var(key)) env.emplace(std::string(key), std::move(*own));
    }
}

std::optional<std::string> find_git_worktree_root_for_safe_directory(std::string_view cwd) {
    const auto canonical = try_canonicalize_path(cwd);
    if (!canonical) return std::nullopt;
    permissions::WindowsPath dir = permissions::WindowsPath::parse(*canonical);
    for (;;) {
        const std::string text = dir.to_string();
        if (holds_git_entry(text)) return text;
        if (dir.components.empty()) return std::nullopt;
        dir.components.pop_back();
    }
}

void inject_git_safe_directory(Environment& env, std::string_view cwd) {
    const auto root = find_git_worktree_root_for_safe_directory(cwd);
    if (!root) return;
    std::uint64_t n = 0;
    if (const auto it = env.find(std::string(kGitConfigCount)); it != env.end()) {
        n = config_count(it->second).value_or(0);
    }
    std::string value = *root;
    std::replace(value.begin(), value.end(), '\\', '/');
    for (const std::string& directory : {value, value + "/*"}) {
        env["GIT_CONFIG_KEY_" + std::to_string(n)] = "safe.directory";
        env["GIT_CONFIG_VALUE_" + std::to_string(n)] = directory;
        ++n;
    }
    env[std::string(kGitConfigCount)] = std::to_string(n);
}

Result<void> ensure_quarn_home_exists(std::string_view path) { return os::create_directories(path); }

os::Command background_command(std::string_view program) {
    return os::Command{std::string(program), {}, os::kCreateNoWindow};
}

}  // namespace pnl::sandbox
