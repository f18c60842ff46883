#include "os/dpapi.hpp"

#include "os/unique.hpp"
#include "os/win32/windows.hpp"

#include <wincrypt.h>

#include <climits>

namespace pnl::os {
namespace {

// The output buffer of CryptProtectData / CryptUnprotectData.
using UniqueLocalBuffer = win32::UniqueLocal<BYTE*>;

DATA_BLOB blob_of(std::string_view bytes) {
    // Neither call writes its input; the cast only meets the structure.
    return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

}  // namespace

Result<std::string> dpapi_protect(std::string_view clear) {
    if (clear.size() > MAXDWORD) return pnl::unexpected(Error::from_os("CryptProtectData", ERROR_INVALID_PARAMETER));
    DATA_BLOB in = blob_of(clear);
    DATA_BLOB out{};
    if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, kDpapiFlags, &out)) {
        const DWORD code = ::GetLastError();
        return pnl::unexpected(Error::from_os("CryptProtectData", code));
    }
    UniqueLocalBuffer owned(out.pbData);
    return std::string(reinterpret_cast<const char*>(out.pbData), out.cbData);
}

Result<std::string> dpapi_unprotect(std::string_view blob) {
    if (blob.size() > MAXDWORD) return pnl::unexpected(Error::from_os("CryptUnprotectData", ERROR_INVALID_DATA));
    DATA_BLOB in = blob_of(blob);
    DATA_BLOB out{};
    // No description, entropy, reserved value or prompt: the blob alone.
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, kDpapiFlags, &out)) {
        const DWORD code = ::GetLastError();
        return pnl::unexpected(Error::from_os("CryptUnprotectData", code));
    }
    UniqueLocalBuffer owned(out.pbData);
    std::string clear(reinterpret_cast<const char*>(out.pbData), out.cbData);
    // The system's copy of the clear bytes goes back to the heap wiped.
    ::SecureZeroMemory(out.pbData, out.cbData);
    return clear;
}

}  // namespace pnl::os
