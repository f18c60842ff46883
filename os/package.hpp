// The application-package identity of a process, through the Windows
// application model, and the facts the system keeps about a package.
//
// Each call is one query as the system answers it: a result code (0 for
// success, 15700 APPMODEL_ERROR_NO_PACKAGE, 122 ERROR_INSUFFICIENT_BUFFER
// with the needed length, ...) and the length in UTF-16 units it reported.
// What the units must look like, and what a reply means, is decided by the
// callers.
//
// Windows: GetPackageFullName, GetPackageFamilyName,
// GetStagedPackagePathByFullName (looked up at run time: a system without
// the application model, Wine among them, has no package identity at all)
// and QueryFullProcessImageNameW. Host layer: a process carries the
// identity of the package whose program it runs, from two kinds of records
// in the machine folder (os/host/records.hpp): the package (family and
// staged root) and the programs that belong to it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "os/process.hpp"

namespace pnl::os {

inline constexpr std::uint32_t kAppModelErrorNoPackage = 15700;

struct QueryReply {
    std::uint32_t code = 0;
    std::uint32_t length = 0;
};

enum class PackageNameKind { full_name, family_name };

// The package full or family name of `process` (nullptr: this process),
// NUL included, into `buffer` (which may be empty to learn the length).
[[nodiscard]] QueryReply query_package_name(const Process* process, PackageNameKind kind, std::span<char16_t> buffer);

// The staged root folder of the installed package `full_name`, NUL included.
[[nodiscard]] QueryReply query_staged_package_path(std::string_view full_name, std::span<char16_t> buffer);

// The path of the program `process` runs, in Win32 form; the length
// excludes the NUL.
[[nodiscard]] QueryReply query_process_image_name(const Process& process, std::span<char16_t> buffer);

}  // namespace pnl::os
