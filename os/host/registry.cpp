/*
 * Answers machine registry string reads from the host layer's registry records: the stored UTF-8
 * text comes back as null-terminated UTF-16 units with their byte count.
 */
#include "os/registry.hpp"

#include "common/utf.hpp"
#include "os/host/records.hpp"
#include "os/os_error.hpp"
#include "os/win32_errors.hpp"

namespace pnl::os {

namespace {

}  // namespace

Result<RegistryString> read_machine_string_value(std::string_view key, std::string_view value,
                                                 std::size_t max_bytes) {
    const std::string what = "read registry value " + std::string(key) + "\\" + std::string(value);
    auto record = host::registry_record_path(key, value);
    // No machine folder and no record both read as file-not-found, like a missing value.
    if (!record) return pnl::unexpected(Error::from_os(what, kErrorFileNotFound));
    TRY_ASSIGN(const auto text, host::read_record(*record));
    if (!text) return pnl::unexpected(Error::from_os(what, kErrorFileNotFound));
    TRY_ASSIGN(std::u16string units, utf::to_utf16(*text));
    units.push_back(u'\0');
    RegistryString out;
    out.byte_count = units.size() * sizeof(char16_t);
    // The count includes the null: "ab" is 3 units, 6 bytes, so max_bytes 5 gives more-data.
    if (out.byte_count > max_bytes) return pnl::unexpected(Error::from_os(what, kErrorMoreData));
    out.units = std::move(units);
    return out;
}

}  // namespace pnl::os
