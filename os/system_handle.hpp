// The handle behind the owners that the portable headers expose (FileHandle,
// Pipe, AppendFile): a HANDLE on Windows, a file descriptor in the host
// layer. It crosses the portable headers as an integer so that they need
// neither <windows.h> nor <unistd.h>; each platform says what is valid and
// how it closes.
#pragma once

#include <cstdint>

#include "os/unique.hpp"

namespace pnl::os {

struct SystemHandle {
    using Raw = std::intptr_t;
    // INVALID_HANDLE_VALUE on Windows, -1 for a descriptor.
    static constexpr Raw none() noexcept { return -1; }
    static bool valid(Raw raw) noexcept;
    static void close(Raw raw) noexcept;
};

using UniqueSystemHandle = Unique<SystemHandle>;

}  // namespace pnl::os
