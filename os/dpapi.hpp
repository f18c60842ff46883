// Data protection for the sandbox accounts' passwords: a blob that only this
// machine can turn back into the clear bytes. On Windows this is DPAPI with
// the machine scope and no user interface (flags 5); the setup program
// protects, the launch unprotects. The host layer has no DPAPI: it seals the
// bytes with AES-256-GCM under a random machine key kept, owner-only, in the
// machine folder, so that a blob of another machine, a changed byte or a cut
// blob is refused rather than opened to garbage.
//
// Clear bytes never appear in an error: failures carry the system's code only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace pnl::os {

// CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE.
inline constexpr std::uint32_t kDpapiFlags = 0x1 | 0x4;

// The protected blob of `clear`. Error: "CryptProtectData" with the OS code.
[[nodiscard]] Result<std::string> dpapi_protect(std::string_view clear);

// The clear bytes of a blob made by dpapi_protect on this machine. Error:
// "CryptUnprotectData" with the OS code (ERROR_INVALID_DATA, 13, for a blob
// that does not open in the host layer).
[[nodiscard]] Result<std::string> dpapi_unprotect(std::string_view blob);

}  // namespace pnl::os
