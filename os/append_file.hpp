// A file opened for appending, created when missing. Each write goes to the
// end of the file as one piece, so that lines appended by several processes
// interleave only whole.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.hpp"
#include "os/system_handle.hpp"

namespace pnl::os {

// Move-only; closed when dropped.
class AppendFile {
public:
    // `path` is Windows path text; its directory must exist.
    [[nodiscard]] static Result<AppendFile> open(std::string_view path);
    [[nodiscard]] Result<void> append(std::string_view bytes);

private:
    explicit AppendFile(std::intptr_t raw) : handle_(raw) {}
    UniqueSystemHandle handle_;
};

}  // namespace pnl::os
