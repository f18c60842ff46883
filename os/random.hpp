// Bytes from the operating system's entropy source (BCryptGenRandom on
// Windows, getrandom natively). Capability SIDs and desktop names are drawn
// from it directly, so nothing guessable stands between the system's source
// and a name that guards access.
#pragma once

#include <cstdint>
#include <span>

#include "common/error.hpp"

namespace pnl::os {

[[nodiscard]] Result<void> fill_random(std::span<std::uint8_t> out);

}  // namespace pnl::os
