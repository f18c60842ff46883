// The host layer's security records in the machine folder: what a security
// descriptor, an access list or a desktop is on a machine that has none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace pnl::os::host {

// What a SecurityDescriptor's raw pointer points to natively.
struct SecurityDescriptorRecord {
    std::string sddl;
};

// Every byte outside [A-Za-z0-9._-] as %XX, so that any object name is one
// file name.
[[nodiscard]] std::string percent_encode(std::string_view name);

// The folder `kind` ("dacls", "desktops") of the machine folder, created
// when missing; an error when there is no machine.
[[nodiscard]] Result<std::string> records_dir(std::string_view kind);

// The whole file, or nullopt when it does not exist.
[[nodiscard]] Result<std::optional<std::string>> read_record(const std::string& host_path);
[[nodiscard]] Result<void> write_record(const std::string& host_path, std::string_view content);

}  // namespace pnl::os::host
