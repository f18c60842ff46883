/*
 * Fills the caller's buffer from BCryptGenRandom's system-preferred generator, chunk by chunk. An
 * empty span returns success without any call.
 */
#include "os/win32/windows.hpp"

#include <bcrypt.h>

#include <algorithm>
#include <cstdio>

#include "os/random.hpp"

namespace pnl::os {

Result<void> fill_random(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        // Each chunk is capped at 0x10000000 bytes so its size fits a ULONG; any rest is taken on
        // the next pass.
        const ULONG n = static_cast<ULONG>(std::min<std::size_t>(out.size(), 0x10000000));
        const NTSTATUS status = ::BCryptGenRandom(nullptr, out.data(), n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0) {
            char code[16];
            std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
            return fail(std::string("read the system's entropy source (status ") + code + ")");
        }
        out = out.subspan(n);
    }
    return {};
}

}  // namespace pnl::os
