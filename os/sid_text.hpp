// The binary form of a security identifier and its "S-1-..." text, written
// out in portable code. The host layer converts with it; the Windows build
// converts with the system's own calls and its tests compare the two.
//
// Binary layout: revision (1), sub-authority count n (at most 15), a 6-byte
// big-endian identifier authority, then n sub-authorities as 32-bit
// little-endian values: 8 + 4n bytes. Text: "S-1-", the authority in decimal
// (in "0x" and 12 upper-case hexadecimal digits when it does not fit in 32
// bits), then "-" and each sub-authority in decimal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pnl::os {

using SidBytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kSidRevision = 1;
inline constexpr std::size_t kSidMaxSubAuthorities = 15;
inline constexpr std::size_t kSidHeaderBytes = 8;

// 8 + 4n bytes for a SID with n sub-authorities.
[[nodiscard]] constexpr std::size_t sid_length(std::size_t sub_authorities) {
    return kSidHeaderBytes + 4 * sub_authorities;
}

// Revision 1, at most 15 sub-authorities, and exactly as long as the count
// says (what the system's IsValidSid checks of a SID it is given).
[[nodiscard]] bool sid_bytes_well_formed(std::span<const std::uint8_t> sid);

// nullopt for text that is not a SID: anything but "S-1-" (either case of
// the S), an authority, and up to 15 sub-authorities that fit in 32 bits.
[[nodiscard]] std::optional<SidBytes> parse_sid_string(std::string_view text);
// nullopt for bytes that are not a well-formed SID.
[[nodiscard]] std::optional<std::string> format_sid_bytes(std::span<const std::uint8_t> sid);

}  // namespace pnl::os
