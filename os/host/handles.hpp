// What the host layer's calls hand out, each with its owner (see os/unique.hpp).
#pragma once

#include <dirent.h>
#include <unistd.h>

#include "os/unique.hpp"

namespace pnl::os::host {

struct Descriptor {
    using Raw = int;
    static constexpr Raw none() noexcept { return -1; }
    static bool valid(Raw raw) noexcept { return raw >= 0; }
    static void close(Raw raw) noexcept { ::close(raw); }
};
using UniqueFd = Unique<Descriptor>;

struct DirectoryStream {
    using Raw = DIR*;
    static constexpr Raw none() noexcept { return nullptr; }
    static bool valid(Raw raw) noexcept { return raw != nullptr; }
    static void close(Raw raw) noexcept { ::closedir(raw); }
};
using UniqueDir = Unique<DirectoryStream>;

}  // namespace pnl::os::host
