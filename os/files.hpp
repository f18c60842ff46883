// Files and directories held open as themselves: opened without following a
// link, asked for their identity and metadata, and read through the same
// handle, so that what was checked is what stays open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "os/system_handle.hpp"

namespace pnl::os {

// An open file or directory; closed when dropped. Move-only.
class FileHandle {
public:
    FileHandle() = default;

    [[nodiscard]] bool valid() const { return handle_.valid(); }
    // The raw handle (a HANDLE on Windows, a descriptor natively), borrowed.
    [[nodiscard]] std::intptr_t raw() const { return handle_.get(); }

    // Takes ownership of a raw handle; only the implementations make one.
    explicit FileHandle(std::intptr_t raw) : handle_(raw) {}

private:
    UniqueSystemHandle handle_;
};

// Opens an existing file or directory for reading; nothing is created. A link
// (symbolic link, junction, any reparse point) at the last component is
// opened as itself, never followed, so that the caller can see and refuse it.
//
// On Windows the handle also holds the object against change: a file is
// shared for reading only and a directory for reading and writing, neither
// for deletion, so while the handle lives nobody can write, delete or rename
// the file, nor delete or rename the directory; an object that someone
// already holds open for writing fails to open (sharing violation). The host
// layer has no such sharing modes: it opens and reads the same way but
// cannot keep another process from changing a pinned file.
[[nodiscard]] Result<FileHandle> open_pinned(std::string_view path, bool directory);

// What the system knows of the object behind a handle (Windows:
// GetFileInformationByHandle).
struct FileIdentity {
    // A link, junction or other reparse point (natively: a symbolic link or
    // any object that is neither a regular file nor a directory).
    bool reparse_point = false;
    std::uint32_t link_count = 0;
    std::uint64_t volume = 0;
    std::uint64_t file_index = 0;
};
[[nodiscard]] Result<FileIdentity> file_identity(const FileHandle& handle);

struct HandleMetadata {
    bool directory = false;
    std::uint64_t size = 0;
};
[[nodiscard]] Result<HandleMetadata> handle_metadata(const FileHandle& handle);

// One read at the handle's position into `out`; 0 means end of file.
[[nodiscard]] Result<std::size_t> read_file(const FileHandle& handle, std::span<char> out);

// A regular file opened as itself: a link or reparse point in its place is
// refused, never followed (what a link leads to can change after it was
// read), and so is a folder.
[[nodiscard]] inline Result<FileHandle> open_plain_file(std::string_view path) {
    TRY_ASSIGN(FileHandle handle, open_pinned(path, false));
    TRY_ASSIGN(const FileIdentity identity, file_identity(handle));
    if (identity.reparse_point) return fail("a link or reparse point: " + std::string(path));
    TRY_ASSIGN(const HandleMetadata metadata, handle_metadata(handle));
    if (metadata.directory) return fail("a folder: " + std::string(path));
    return handle;
}

// Reads until `out` is full or the file ends; returns how many bytes came.
[[nodiscard]] inline Result<std::size_t> read_file_until_full(const FileHandle& handle, std::span<char> out) {
    std::size_t total = 0;
    while (total < out.size()) {
        TRY_ASSIGN(const std::size_t n, read_file(handle, out.subspan(total)));
        if (n == 0) break;
        total += n;
    }
    return total;
}

}  // namespace pnl::os
