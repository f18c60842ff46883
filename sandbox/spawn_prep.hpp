// Preparing a sandboxed spawn: the child's environment as the sandbox hands
// it on, the launcher's state folder, and commands that start without a
// console window.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "os/process.hpp"

namespace pnl::sandbox {

using Environment = std::map<std::string, std::string>;

// The environment in the order Windows keeps an environment block: by name
// upper-cased, ties by the exact name; of names equal ignoring ASCII case only
// the first is kept, since Windows would see them as one variable.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> ordered_env_entries(const Environment& env);

// ---- The child's environment ------------------------------------------------
//
// A child in the sandbox has no terminal and no way to answer a prompt, and
// Unix spellings of the null device that a POSIX-minded tool left in the
// environment name a file on Windows. These steps make the environment safe
// for such a run; none of them fails.

inline constexpr std::string_view kWindowsNullDevice = "NUL";
inline constexpr std::string_view kNonInteractivePager = "more.com";
inline constexpr std::string_view kGitConfigCount = "GIT_CONFIG_COUNT";

// Every value that is a spelling of the Unix null device, ignoring
// surrounding white space and ASCII case, becomes "NUL".
void normalize_null_device_env(Environment& env);
// GIT_PAGER and PAGER "more.com", LESS empty, each only where that exact key
// is absent: a pager that waits for a key would hang the child.
void ensure_non_interactive_pager(Environment& env);
// PATH and PATHEXT from the launcher's own environment, each only where the
// map lacks that exact key.
void inherit_path_env(Environment& env);
// The worktree that holds `cwd`: the first folder, walking up from the
// canonical `cwd`, that holds an entry ".git". Nothing when `cwd` cannot be
// canonicalised or no folder up to the root holds one.
[[nodiscard]] std::optional<std::string> find_git_worktree_root_for_safe_directory(std::string_view cwd);
// Git refuses a repository owned by another user, and the child runs as the
// sandbox account: the worktree of `cwd` (and everything below it) is
// declared safe through the GIT_CONFIG_* variables, numbered after those the
// environment already declares. Outside a worktree nothing changes.
void inject_git_safe_directory(Environment& env, std::string_view cwd);

// Creates the folder and its ancestors; the file-system error as it came.
[[nodiscard]] Result<void> ensure_quarn_home_exists(std::string_view path);

// ---- Commands -----------------------------------------------------------------

// A command for `program` whose process is created without a console window
// (CREATE_NO_WINDOW), so that a helper started from a console-less parent
// does not flash one up.
[[nodiscard]] os::Command background_command(std::string_view program);

}  // namespace pnl::sandbox
