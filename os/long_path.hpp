// The extended-length ("verbatim") form of Windows path text. A path that
// begins with \\?\ reaches the file system as it stands, past the MAX_PATH
// limit of 260 characters, which the launcher's roots and payload paths may
// exceed together. The price is that Windows no longer normalises it: "." and
// ".." stay names, "/" is no separator, trailing dots and spaces are kept,
// and "NUL" is a file rather than the device. So only a path that is already
// absolute and in the form Windows would make of it is converted:
//
//   C:\a\b            -> \\?\C:\a\b
//   \\server\share\x  -> \\?\UNC\server\share\x
//   \\?\C:\a, \\.\pipe\x, \??\C:\a   unchanged (already past normalisation)
//
// Anything else (relative or drive-relative paths, "/" separators, repeated
// separators, "." or ".." components, names ending in a dot or a space,
// device names) is returned unchanged: converting it would change what it
// names, while leaving it alone keeps its meaning and only the length limit.
// Pure text; the Win32 layer applies it to every file path it passes on.
#pragma once

#include <string>
#include <string_view>

namespace pnl::os {

[[nodiscard]] std::string extended_length_path(std::string_view path);

}  // namespace pnl::os
