// Creating folders and writing a whole small file, for the launcher's own
// state (the capability SID file, the helper folder). Paths are Windows path
// text.
#pragma once

#include <string_view>

#include "common/error.hpp"

namespace pnl::os {

// Creates the folder and every missing ancestor; an existing folder is fine.
[[nodiscard]] Result<void> create_directories(std::string_view path);

// Creates or truncates the file and writes `bytes` in full. No temporary
// file: a crash midway leaves a partial file, which readers must tolerate.
[[nodiscard]] Result<void> write_file_replacing(std::string_view path, std::string_view bytes);

// Writes `bytes` to a new file "<path>.tmp-<16 random hex digits>" (created
// exclusively, never through a link), flushes it to the disk and renames it over
// `path` (MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
// rename natively), so that a reader finds the old file or the new one,
// never a part. A failure removes the temporary file.
[[nodiscard]] Result<void> write_file_atomically(std::string_view path, std::string_view bytes);

}  // namespace pnl::os
