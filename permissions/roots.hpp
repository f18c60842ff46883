// The concrete lists the Windows sandbox needs from a filesystem policy and a
// working directory: readable roots, writable roots with the read-only places
// inside each, following links to where writes really land, keeping
// repository and tool metadata read-only, and following git worktree pointer
// files to the real git directory.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "permissions/materialize.hpp"

namespace pnl::permissions {

struct ResolvedFileSystemEntry {
    AbsolutePathBuf path;
    FileSystemAccessMode access;
};

struct WritableRoot {
    AbsolutePathBuf root;
    std::vector<AbsolutePathBuf> read_only_subpaths;
    std::vector<std::string> protected_metadata_names;
};

// How much of a git pointer file is read at most. Only its first line
// counts, and a line this long holds any path the system can name (32,767
// UTF-16 units are at most 96 KiB of UTF-8); whatever follows is never read,
// so a long tail cannot cost the git directory its protection.
inline constexpr std::size_t kMaxGitPointerRead = 256 * 1024;

[[nodiscard]] std::vector<ResolvedFileSystemEntry> resolved_entries_with_cwd(const FileSystemSandboxPolicy& policy,
                                                                             std::string_view cwd);
[[nodiscard]] std::vector<AbsolutePathBuf> get_readable_roots_with_cwd(const FileSystemSandboxPolicy& policy,
                                                                       std::string_view cwd);
[[nodiscard]] std::vector<WritableRoot> get_writable_roots_with_cwd(const FileSystemSandboxPolicy& policy,
                                                                    std::string_view cwd);

// The first existing ancestor canonicalised (links followed unless that would
// hide a deeper link), with the rest of the path appended.
[[nodiscard]] AbsolutePathBuf normalize_effective_absolute_path(const AbsolutePathBuf& path);
[[nodiscard]] std::vector<AbsolutePathBuf> dedup_absolute_paths(const std::vector<AbsolutePathBuf>& paths, bool normalize);
[[nodiscard]] std::vector<AbsolutePathBuf> default_read_only_subpaths_for_writable_root(const AbsolutePathBuf& root,
                                                                                        bool is_cwd_root);
[[nodiscard]] std::vector<std::string> protected_metadata_names_for_writable_root(
    const LocalFileSystemPolicyMatcher& matcher, const AbsolutePathBuf& root, const std::vector<AbsolutePathBuf>& aliases);
// The git directory a `.git` pointer file names, if it names one that exists.
// The file may be reached through links; its first line with content is the
// pointer.
[[nodiscard]] std::optional<AbsolutePathBuf> resolve_gitdir_from_file(const AbsolutePathBuf& path);

// Diagnostic events at error severity (a malformed pointer file). Nothing
// receives them unless a sink is installed; the program installs none.
using DiagnosticSink = std::function<void(std::string_view message)>;
void set_diagnostic_sink(DiagnosticSink sink);

}  // namespace pnl::permissions
