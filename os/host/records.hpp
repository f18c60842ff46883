// The host layer's security records in the machine folder: what a security
// descriptor, an access list or a desktop is on a machine that has none.
#pragma once

#include <cstddef>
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

// The folder `kind` ("security", "desktops") of the machine folder, created
// when missing; an error when there is no machine.
[[nodiscard]] Result<std::string> records_dir(std::string_view kind);

// A record is a few lines; one larger than this is damage, and refused.
inline constexpr std::size_t kMaxRecordBytes = 16 * 1024 * 1024;

// The whole file, or nullopt when it does not exist. The host layer reads
// and writes its files without the C++ streams: the first stream of a
// process sets up the library's locales, 0.4 ms of every program's start.
[[nodiscard]] Result<std::optional<std::string>> read_record(const std::string& host_path);
// The record of the machine registry's string value `value` under `key`
// (HKEY_LOCAL_MACHINE), holding the string as UTF-8. Registry names are
// case-insensitive, so the record is named by the lower-case path.
[[nodiscard]] Result<std::string> registry_record_path(std::string_view key, std::string_view value);

// The record of an installed package: the lines "family NAME" and
// "staged WINDOWS-PATH" (its staged root folder).
[[nodiscard]] Result<std::string> package_record_path(std::string_view full_name);
// The record that makes a program (Windows path of the file itself, links
// resolved) part of a package: the package's full name. A process that runs
// that program carries the package's identity.
[[nodiscard]] Result<std::string> package_program_record_path(std::string_view program);

[[nodiscard]] Result<void> write_record(const std::string& host_path, std::string_view content);

}  // namespace pnl::os::host
