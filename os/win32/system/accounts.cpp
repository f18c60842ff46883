// The system's own account lookups. The Windows test programs link the host
// records' stand-in instead (records/accounts.cpp), since Wine has no local
// accounts.
#include "os/accounts.hpp"
// <lm.h> needs the definitions of <windows.h> before it.
#include "os/win32/windows.hpp"

#include <lm.h>

#include <algorithm>

#include "os/call_failed.hpp"
#include "os/unique.hpp"

namespace pnl::os {
namespace {

// Used with Unique, so a NetApi buffer is freed with NetApiBufferFree on every return path.
struct NetApiAllocation {
    using Raw = LPBYTE;
    static Raw none() noexcept { return nullptr; }
    static bool valid(Raw raw) noexcept { return raw != nullptr; }
    static void close(Raw raw) noexcept { ::NetApiBufferFree(raw); }
};

// The size LookupAccountNameW is first given: the largest SID it returns.
constexpr DWORD kInitialSidBuffer = 68;
constexpr DWORD kNameBuffer = 256;

}  // namespace

Result<SidBytes> lookup_account_sid(std::string_view account_name) {
    TRY_ASSIGN(const std::wstring name, win32::widen(account_name));
    SidBytes sid(kInitialSidBuffer);
    std::wstring domain;
    // When a buffer is short, LookupAccountNameW fails with ERROR_INSUFFICIENT_BUFFER and reports
    // the sizes it needs. The loop grows both buffers and tries again until the call succeeds or
    // fails in another way.
    for (;;) {
        DWORD sid_size = static_cast<DWORD>(sid.size());
        // The domain starts empty, so the first call passes a null domain buffer with size zero
        // and learns the size it needs from the failure.
        DWORD domain_size = static_cast<DWORD>(domain.size());
        SID_NAME_USE use{};
        if (::LookupAccountNameW(nullptr, name.c_str(), sid.data(), &sid_size, domain_size == 0 ? nullptr : domain.data(),
                                 &domain_size, &use)) {
            // On success sid_size holds the SID's actual length, so the 68-byte buffer is trimmed
            // to it.
            sid.resize(sid_size);
            return sid;
        }
        const DWORD code = ::GetLastError();
        if (code != ERROR_INSUFFICIENT_BUFFER) {
            return pnl::unexpected(call_failed("LookupAccountNameW", code, account_name));
        }
        // The SID buffer never shrinks. The domain gets at least one character, so the next call
        // passes a real pointer instead of null.
        sid.resize(std::max<DWORD>(sid_size, static_cast<DWORD>(sid.size())));
        domain.resize(std::max<DWORD>(domain_size, 1));
    }
}

Result<AccountName> lookup_account_name(std::span<const std::uint8_t> sid) {
    std::wstring name(kNameBuffer, L'\0');
    std::wstring domain(kNameBuffer, L'\0');
    DWORD name_size = kNameBuffer;
    DWORD domain_size = kNameBuffer;
    SID_NAME_USE use{};
    if (!::LookupAccountSidW(nullptr, const_cast<std::uint8_t*>(sid.data()), name.data(), &name_size, domain.data(),
                             &domain_size, &use)) {
        const DWORD code = ::GetLastError();
        return pnl::unexpected(Error::from_os("LookupAccountSidW", code));
    }
    // On success the sizes count the characters without the terminating null, so the resize drops
    // the unused tail of the 256-character buffers.
    name.resize(name_size);
    domain.resize(domain_size);
    return AccountName{win32::narrow_lossy(domain), win32::narrow_lossy(name), static_cast<SidUse>(use)};
}

Result<std::uint32_t> local_user_flags(std::string_view name) {
    TRY_ASSIGN(const std::wstring wide, win32::widen(name));
    LPBYTE raw = nullptr;
    const NET_API_STATUS status = ::NetUserGetInfo(nullptr, wide.c_str(), 1, &raw);
    // The buffer is taken into ownership before the status is checked, so a buffer returned
    // together with a failure is still freed.
    const Unique<NetApiAllocation> owned(raw);
    if (status != NERR_Success) return pnl::unexpected(Error::from_os("NetUserGetInfo " + std::string(name), status));
    return static_cast<std::uint32_t>(reinterpret_cast<const USER_INFO_1*>(raw)->usri1_flags);
}

}  // namespace pnl::os
