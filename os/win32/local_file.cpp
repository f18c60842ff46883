#include "os/local_file.hpp"

#include "os/filesystem.hpp"

namespace pnl::os {

// On Windows a native path is Windows path text already.
Result<std::string> read_local_file(std::string_view native_path, std::size_t max_bytes) {
    return read_small_file(native_path, max_bytes);
}

}  // namespace pnl::os
