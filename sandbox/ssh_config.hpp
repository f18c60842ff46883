// The user's ssh configuration as far as root gathering needs it: the files
// it names (identity files, known hosts, control sockets, included files),
// read the way ssh reads them, so that none of them is granted to the
// sandbox user.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pnl::sandbox {

// Include files are followed to this depth (files at depths 0 to 31).
inline constexpr std::size_t kSshConfigMaxDepth = 32;
// An ssh configuration larger than this is treated as unreadable.
inline constexpr std::size_t kSshConfigMaxBytes = 4 * 1024 * 1024;

struct SshConfigDependencies {
    std::vector<std::string> paths;
    // False when a configuration file exists but could not be read: its
    // dependencies are then unknown.
    bool complete = true;
};
[[nodiscard]] SshConfigDependencies ssh_config_dependencies(std::string_view profile);
// The files the ssh configuration names, starting with its own config file;
// they need not exist.
[[nodiscard]] std::vector<std::string> ssh_config_dependency_paths(std::string_view profile);

// One line split into words the way ssh reads its configuration.
[[nodiscard]] std::vector<std::string> split_ssh_config_words(std::string_view line);
struct SshDirective {
    std::string keyword;
    std::vector<std::string> arguments;
};
[[nodiscard]] std::optional<SshDirective> ssh_directive(const std::vector<std::string>& words);
// An argument of a path-valued directive: "none" gives nothing; "~", "%d"
// and "${HOME}" (alone or before a separator) stand for the profile; an
// absolute path is itself; a relative one is joined to `base`, or nothing.
[[nodiscard]] std::optional<std::string> resolve_ssh_profile_path(std::string_view argument, std::string_view profile,
                                                                  const std::optional<std::string>& base);
// The existing paths an Include pattern names, in the matcher's order.
[[nodiscard]] std::vector<std::string> expand_ssh_include(std::string_view argument, std::string_view profile,
                                                          std::string_view ssh_dir);

}  // namespace pnl::sandbox
