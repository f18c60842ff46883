/*
 * Reports whether the process token is a member of the built-in Administrators group, and starts a
 * program through the shell's elevation verb and waits for its exit code. The SID allocated by the
 * system is held in Unique<SidAllocation>, so it is freed on every return path.
 */
#include "os/elevation.hpp"
#include "os/win32/windows.hpp"

#include <shellapi.h>

#include "os/call_failed.hpp"

namespace pnl::os {
namespace {

// Traits for Unique: nullptr is the empty value, and FreeSid releases an allocated SID.
struct SidAllocation {
    using Raw = PSID;
    static Raw none() noexcept { return nullptr; }
    static bool valid(Raw raw) noexcept { return raw != nullptr; }
    static void close(Raw raw) noexcept { ::FreeSid(raw); }
};

}  // namespace

Result<bool> is_elevated() {
    SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
    PSID raw = nullptr;
    // The two sub-authorities, the built-in domain and the administrators alias, name the
    // well-known group S-1-5-32-544.
    if (!::AllocateAndInitializeSid(&nt_authority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0,
                                    0, 0, 0, &raw)) {
        const DWORD code = ::GetLastError();
        return pnl::unexpected(call_failed("AllocateAndInitializeSid", code));
    }
    const Unique<SidAllocation> administrators(raw);
    BOOL member = FALSE;
    // A null token makes the check use the calling thread's token, or the process token when the
    // thread is not impersonating.
    if (!::CheckTokenMembership(nullptr, administrators.get(), &member)) {
        const DWORD code = ::GetLastError();
        return pnl::unexpected(call_failed("CheckTokenMembership", code));
    }
    return member != FALSE;
}

Result<std::uint32_t> run_elevated_and_wait(std::string_view program, std::string_view parameters) {
    TRY_ASSIGN(const std::wstring file, win32::widen(program));
    TRY_ASSIGN(const std::wstring params, win32::widen(parameters));
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // NOCLOSEPROCESS returns the process handle that the wait needs; NOASYNC makes the call finish
    // its work before it returns.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    info.hwnd = nullptr;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = params.c_str();
    info.lpDirectory = nullptr;
    info.nShow = SW_HIDE;
    const BOOL started = ::ShellExecuteExW(&info);
    if (!started || info.hProcess == nullptr) {
        const DWORD code = ::GetLastError();
        return pnl::unexpected(Error::from_os("ShellExecuteExW", code));
    }
    const win32::UniqueHandle process(info.hProcess);
    ::WaitForSingleObject(process.get(), INFINITE);
    DWORD exit_code = 1;
    // An exit code that cannot be read is reported as 1, so a failed query is not taken for
    // success.
    if (!::GetExitCodeProcess(process.get(), &exit_code)) exit_code = 1;
    return static_cast<std::uint32_t>(exit_code);
}

}  // namespace pnl::os
