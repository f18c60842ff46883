// Text that held a secret (a password) is overwritten before its memory
// goes back to the heap, so that no later allocation can show it.
#pragma once

#include <cstddef>
#include <string>

namespace pnl {

inline void wipe(std::string& secret) {
    volatile char* p = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i) p[i] = '\0';
    secret.clear();
}

}  // namespace pnl
