/*
 * Converts between the UTF-8 strings used elsewhere and the UTF-16 wide strings that Windows calls
 * take. char16_t data is reinterpreted as wchar_t, which the static_assert requires to be the same
 * size. Paths are put into the extended-length form before widening.
 */
#include "os/win32/windows.hpp"

#include "common/secret.hpp"
#include "common/utf.hpp"
#include "os/long_path.hpp"

namespace pnl::os::win32 {

static_assert(sizeof(wchar_t) == sizeof(char16_t));

Result<std::wstring> widen(std::string_view utf8) {
    TRY_ASSIGN(const std::u16string wide, utf::to_utf16(utf8));
    return std::wstring(reinterpret_cast<const wchar_t*>(wide.data()), wide.size());
}

Result<void> widen_secret(std::string_view utf8, std::wstring& out) { return assign_utf16_in_place(utf8, out); }

std::string narrow_lossy(std::wstring_view utf16) {
    return utf::to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(utf16.data()), utf16.size()));
}

Result<std::wstring> widen_path(std::string_view path) { return widen(extended_length_path(path)); }

}  // namespace pnl::os::win32
