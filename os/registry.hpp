// Registry values of the local machine (HKEY_LOCAL_MACHINE), read only.
//
// Windows: RegGetValueW restricted to REG_SZ. Host layer: one record per
// value in the machine folder's "registry" records, holding the string as
// UTF-8; the host layer hands it back as the system would, in UTF-16 with
// its terminating NUL.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace pnl::os {

// A REG_SZ value as the system returned it: the units that fit the buffer
// (its terminating NUL included when there is one) and the byte count the
// system reported, which the caller judges.
struct RegistryString {
    std::u16string units;
    std::size_t byte_count = 0;
};

// The REG_SZ value `value` under `key`, read into a buffer of `max_bytes`
// bytes; a longer value fails with ERROR_MORE_DATA (234). A missing key or
// value fails with 2 or 3.
[[nodiscard]] Result<RegistryString> read_machine_string_value(std::string_view key, std::string_view value,
                                                               std::size_t max_bytes);

}  // namespace pnl::os
