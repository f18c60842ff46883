// Policy entries as the permissions tests write them.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "permissions/policy.hpp"

namespace pnl::test {

// Shorthand that builds a sandbox entry from a path and an access mode through
// FileSystemSandboxEntry::make.
inline permissions::FileSystemSandboxEntry e(permissions::FileSystemPath path, permissions::FileSystemAccessMode mode) {
    return permissions::FileSystemSandboxEntry::make(std::move(path), mode);
}

// Builds a special-place path. `sub` is an optional subpath under that place, and the third member
// is value-initialised.
inline permissions::FileSystemPath special(permissions::FileSystemSpecialPath::Kind kind,
                                         std::optional<std::string> sub = std::nullopt) {
    return permissions::FileSystemSpecialPath{kind, std::move(sub), {}};
}

}  // namespace pnl::test
