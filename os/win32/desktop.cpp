/*
 * Creates window-station desktops by name and reads back a desktop's DACL as SDDL text, with the
 * raw handle owned by Desktop, whose close step is DesktopTraits::close. Each UTF-8 name is
 * widened before the call. Each system failure comes back as an Error carrying the call's code.
 */
#include "os/desktop.hpp"

#include <aclapi.h>
#include <sddl.h>

#include "os/win32/windows.hpp"
#include "os/win32/windows.hpp"

namespace pnl::os {

void DesktopTraits::close(Raw raw) noexcept { ::CloseDesktop(static_cast<HDESK>(raw)); }

Result<Desktop> create_desktop(std::string_view name, std::uint32_t access, const SecurityDescriptor& descriptor) {
    TRY_ASSIGN(const std::wstring wide, win32::widen(name));
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = descriptor.get();
    // The handle is not inheritable, so processes started later do not receive it by inheritance.
    attributes.bInheritHandle = FALSE;
    HDESK desktop = ::CreateDesktopW(wide.c_str(), nullptr, nullptr, 0, access, &attributes);
    if (desktop == nullptr) {
        const DWORD code = ::GetLastError();
        return pnl::unexpected(Error::from_os("CreateDesktopW failed", code));
    }
    return Desktop(desktop);
}

Result<std::string> desktop_dacl_sddl(std::string_view name) {
    TRY_ASSIGN(const std::wstring wide, win32::widen(name));
    // READ_CONTROL is the only right asked for, and it is enough to read the DACL; a failed open
    // leaves Desktop empty.
    const Desktop desktop(::OpenDesktopW(wide.c_str(), 0, FALSE, READ_CONTROL));
    if (!desktop) {
        const DWORD code = ::GetLastError();
        return pnl::unexpected(Error::from_os("OpenDesktopW " + std::string(name), code));
    }
    PSECURITY_DESCRIPTOR sd = nullptr;
    // GetSecurityInfo reports failure through its return value, not the thread's last error, so
    // read goes straight into the error.
    const DWORD read = ::GetSecurityInfo(desktop.get(), SE_WINDOW_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                         nullptr, nullptr, &sd);
    if (read != ERROR_SUCCESS) return pnl::unexpected(Error::from_os("GetSecurityInfo " + std::string(name), read));
    const win32::UniqueLocal<decltype(sd)> owned_sd(sd);
    LPWSTR text = nullptr;
    if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                                nullptr)) {
        const DWORD code = ::GetLastError();
        return pnl::unexpected(Error::from_os("ConvertSecurityDescriptorToStringSecurityDescriptorW", code));
    }
    const win32::UniqueLocal<decltype(text)> owned_text(text);
    // The return value is built before owned_text and owned_sd release their buffers, so text is
    // still live while it is narrowed.
    return win32::narrow_lossy(text);
}

}  // namespace pnl::os
