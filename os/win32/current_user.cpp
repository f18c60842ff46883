#include "os/accounts.hpp"
#include "os/win32/windows.hpp"

namespace pnl::os {

Result<std::string> current_user_name() {
    // UNLEN + 1 characters hold any account name.
    std::wstring name(257, L'\0');
    DWORD size = static_cast<DWORD>(name.size());
    if (!::GetUserNameW(name.data(), &size)) {
        const DWORD code = ::GetLastError();
        return pnl::unexpected(Error::from_os("GetUserNameW", code));
    }
    // The size counts the terminating NUL.
    name.resize(size > 0 ? size - 1 : 0);
    return win32::narrow_lossy(name);
}

}  // namespace pnl::os
