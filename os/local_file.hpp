// A file of the machine the program runs on, named by a native path: a host
// path natively, a Windows path on Windows. This is how a program reads its
// own input files (the document a user hands the inspector). Paths inside
// such documents are Windows path text and go through os/filesystem.hpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace pnl::os {

// The whole content of the file at `native_path`, of at most `max_bytes`
// bytes; a larger file is an error rather than a truncated read.
[[nodiscard]] Result<std::string> read_local_file(std::string_view native_path, std::size_t max_bytes);

}  // namespace pnl::os
