/*
 * Reads a REG_SZ value under HKEY_LOCAL_MACHINE into UTF-16 units. The key and value names are
 * widened first, and the buffer is sized by the caller's byte limit.
 */
#include "os/registry.hpp"

#include <algorithm>
#include <vector>

#include "os/win32/windows.hpp"

namespace pnl::os {

Result<RegistryString> read_machine_string_value(std::string_view key, std::string_view value,
                                                 std::size_t max_bytes) {
    TRY_ASSIGN(const std::wstring wide_key, win32::widen(key));
    TRY_ASSIGN(const std::wstring wide_value, win32::widen(value));
    // Rounds max_bytes up to whole wchar_t units: with 2-byte units, 7 bytes gives 4 units.
    std::vector<wchar_t> buffer((max_bytes + sizeof(wchar_t) - 1) / sizeof(wchar_t));
    DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    const LSTATUS status = ::RegGetValueW(HKEY_LOCAL_MACHINE, wide_key.c_str(), wide_value.c_str(), RRF_RT_REG_SZ,
                                          nullptr, buffer.data(), &bytes);
    if (status != ERROR_SUCCESS) {
        return pnl::unexpected(Error::from_os("read registry value " + std::string(key) + "\\" + std::string(value),
                                              static_cast<std::uint32_t>(status)));
    }
    RegistryString out;
    out.byte_count = bytes;
    // bytes is what RegGetValueW reports it wrote, terminator included; the min keeps the copy
    // inside the buffer.
    const std::size_t units = std::min<std::size_t>(bytes / sizeof(wchar_t), buffer.size());
    out.units.resize(units);
    for (std::size_t i = 0; i < units; ++i) out.units[i] = static_cast<char16_t>(buffer[i]);
    return out;
}

}  // namespace pnl::os
