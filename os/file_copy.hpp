// Putting a copy of a file into place: what a file is (size and last
// modification, with or without following a link), folders made with their
// ancestors, a uniquely named file to write into, plain reading and writing,
// and a rename that never replaces what is already there. Paths are Windows
// path text, as everywhere at this boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "os/filesystem.hpp"
#include "os/unique.hpp"

namespace pnl::os {

enum class FollowLinks { yes, no };

struct FileStat {
    // With FollowLinks::no a link (symbolic link, junction, any reparse
    // point) is FileKind::symlink; with FollowLinks::yes it is what it leads to.
    FileKind kind = FileKind::other;
    std::uint64_t size = 0;
    // Last modification in nanoseconds since 1970-01-01 00:00:00 UTC;
    // negative for an earlier time.
    std::int64_t modified_ns = 0;
};

// nullopt when nothing is at the path (it or one of its folders is missing).
[[nodiscard]] Result<std::optional<FileStat>> file_stat(std::string_view path, FollowLinks follow);

// Creates a new, empty file in `dir` whose name starts with `prefix` and is
// unique there (made with create-new semantics, never an existing file), and
// returns its path. Natively it is created runnable by its owner, since
// helper programs are copied through it.
[[nodiscard]] Result<std::string> create_unique_file(std::string_view dir, std::string_view prefix);

// Moves `from` to `to`; fails (ERROR_ALREADY_EXISTS, 183, on Windows; EEXIST
// natively) when `to` exists, never replacing it.
[[nodiscard]] Result<void> rename_no_replace(std::string_view from, std::string_view to);

// A HANDLE on Windows (INVALID_HANDLE_VALUE and NULL are none), a
// descriptor natively (negative is none).
struct FileDescriptorTraits {
    using Raw = std::intptr_t;
    static Raw none() noexcept { return -1; }
    static bool valid(Raw raw) noexcept;
    static void close(Raw raw) noexcept;
};

// A file open for reading, following links.
class InputFile {
public:
    [[nodiscard]] static Result<InputFile> open(std::string_view path);
    // One read into `out`; 0 means end of file.
    [[nodiscard]] Result<std::size_t> read(std::span<char> out);

private:
    explicit InputFile(std::intptr_t raw) : handle_(raw) {}
    Unique<FileDescriptorTraits> handle_;
};

// A file open for writing, created when missing and truncated when not.
class OutputFile {
public:
    [[nodiscard]] static Result<OutputFile> open_truncate(std::string_view path);
    [[nodiscard]] Result<void> write_all(std::string_view bytes);
    // Hands what was written to the disk.
    [[nodiscard]] Result<void> flush();
    // Closing reports nothing; a failed write was reported by write or flush.
    void close() { handle_.reset(); }

private:
    explicit OutputFile(std::intptr_t raw) : handle_(raw) {}
    Unique<FileDescriptorTraits> handle_;
};

}  // namespace pnl::os
