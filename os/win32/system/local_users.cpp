// The system's own account calls. The Windows test programs link the account
// records' stand-in instead (records/accounts.cpp), since Wine has no local
// accounts.
#include "os/local_users.hpp"
// <lm.h> needs the definitions of <windows.h> before it.
#include "os/win32/windows.hpp"

#include <lm.h>

#include "common/secret.hpp"

namespace pnl::os {

Result<void> create_or_reset_local_user(std::string_view name, std::string_view password) {
    TRY_ASSIGN(std::wstring wide_name, win32::widen(name));
    WipedString<wchar_t> wide_password;
    TRY(win32::widen_secret(password, wide_password.text));

    USER_INFO_1 info{};
    info.usri1_name = wide_name.data();
    info.usri1_password = wide_password.text.data();
    info.usri1_priv = USER_PRIV_USER;
    info.usri1_flags = kSandboxUserFlags;
    DWORD bad_field = 0;
    const NET_API_STATUS added = ::NetUserAdd(nullptr, 1, reinterpret_cast<LPBYTE>(&info), &bad_field);
    if (added == NERR_Success) return {};
    if (added != NERR_UserExists) return pnl::unexpected(Error::from_os("NetUserAdd " + std::string(name), added));

    USER_INFO_1003 new_password{wide_password.text.data()};
    const NET_API_STATUS reset =
        ::NetUserSetInfo(nullptr, wide_name.c_str(), 1003, reinterpret_cast<LPBYTE>(&new_password), &bad_field);
    if (reset != NERR_Success) {
        return pnl::unexpected(Error::from_os("NetUserSetInfo(password) " + std::string(name), reset));
    }
    // The flags are set whole: a disabled account is enabled again, and an
    // expiring password stops expiring.
    USER_INFO_1008 flags{kSandboxUserFlags};
    const NET_API_STATUS set =
        ::NetUserSetInfo(nullptr, wide_name.c_str(), 1008, reinterpret_cast<LPBYTE>(&flags), &bad_field);
    if (set != NERR_Success) return pnl::unexpected(Error::from_os("NetUserSetInfo(flags) " + std::string(name), set));
    return {};
}

}  // namespace pnl::os
