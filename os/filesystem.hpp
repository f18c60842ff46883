// What the permission model asks of the file system: what sits at a path
// (without following a link, or following every link), the canonical form of a path, the user's
// profile folder, the current directory and the content of a small file.
// Paths are Windows path text in UTF-8, as everywhere at this boundary.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace pnl::os {

enum class FileKind { file, directory, symlink, other };

struct FileMetadata {
    FileKind kind = FileKind::other;
};

// Metadata of the object at `path` itself: a symbolic link (or, on Windows, a
// junction) is reported as a link, not followed. nullopt when nothing is
// there (the path or one of its folders is missing).
[[nodiscard]] Result<std::optional<FileMetadata>> symlink_metadata(std::string_view path);

// Metadata of what `path` leads to: every symbolic link and junction on the
// way is followed, so the kind is never `symlink`. nullopt when nothing is
// there, a link that leads nowhere included; a link loop is an error.
[[nodiscard]] Result<std::optional<FileMetadata>> metadata(std::string_view path);

// The path with every link resolved, as the system reports it (on Windows in
// the verbatim `\\?\` form; callers simplify it).
[[nodiscard]] Result<std::string> canonical_path(std::string_view path);

// The current user's profile folder.
[[nodiscard]] Result<std::string> user_profile_folder();

// The process's current directory.
[[nodiscard]] Result<std::string> current_directory();

// The whole content of a regular file of at most `max_bytes` bytes; a larger
// file is an error rather than a truncated read.
[[nodiscard]] Result<std::string> read_small_file(std::string_view path, std::size_t max_bytes);

}  // namespace pnl::os
