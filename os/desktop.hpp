// Desktops of the process's window station: created under a name with a
// security descriptor, closed when their owner is dropped.
//
// Host layer: a desktop is the record "desktops/<name>" in the machine
// folder, holding the access it was opened with and its descriptor's SDDL;
// closing the last handle removes it, as the system removes a desktop nobody
// holds. Nothing is displayed and nothing is isolated.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "os/security.hpp"
#include "os/unique.hpp"

namespace pnl::os {

struct DesktopTraits {
    using Raw = void*;
    static Raw none() noexcept { return nullptr; }
    static bool valid(Raw raw) noexcept { return raw != nullptr; }
    static void close(Raw raw) noexcept;  // CloseDesktop
};
using Desktop = Unique<DesktopTraits>;

// CreateDesktopW with no device and no mode, flags 0, and security
// attributes that are not inheritable. The error reads "CreateDesktopW
// failed" with the system's code.
[[nodiscard]] Result<Desktop> create_desktop(std::string_view name, std::uint32_t access,
                                             const SecurityDescriptor& descriptor);

// The DACL of the desktop of that name, as SDDL (OpenDesktopW for
// READ_CONTROL, GetSecurityInfo, ConvertSecurityDescriptorToStringSecurity-
// DescriptorW). Lets a test see what a desktop was created with.
[[nodiscard]] Result<std::string> desktop_dacl_sddl(std::string_view name);

}  // namespace pnl::os
