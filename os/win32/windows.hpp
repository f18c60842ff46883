// The one door to <windows.h>, and the owners of what it hands out.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "os/os_error.hpp"
#include "os/unique.hpp"

namespace pnl::os::win32 {

// Kernel objects: files, pipes, processes, threads, tokens, events. Both
// INVALID_HANDLE_VALUE and NULL mean "none": CreateFileW returns the first on
// failure, most other calls the second.
struct KernelHandle {
    using Raw = HANDLE;
    static Raw none() noexcept { return nullptr; }
    static bool valid(Raw raw) noexcept { return raw != nullptr && raw != INVALID_HANDLE_VALUE; }
    static void close(Raw raw) noexcept { ::CloseHandle(raw); }
};
using UniqueHandle = Unique<KernelHandle>;

// A directory search of FindFirstFileW.
struct FindHandle {
    using Raw = HANDLE;
    static Raw none() noexcept { return INVALID_HANDLE_VALUE; }
    static bool valid(Raw raw) noexcept { return raw != nullptr && raw != INVALID_HANDLE_VALUE; }
    static void close(Raw raw) noexcept { ::FindClose(raw); }
};
using UniqueFind = Unique<FindHandle>;

// Memory the system allocated with LocalAlloc for the caller: security
// descriptors and SIDs converted from strings, CommandLineToArgvW's vector.
template <class Pointer>
struct LocalAllocated {
    using Raw = Pointer;
    static Raw none() noexcept { return nullptr; }
    static bool valid(Raw raw) noexcept { return raw != nullptr; }
    static void close(Raw raw) noexcept { ::LocalFree(reinterpret_cast<HLOCAL>(raw)); }
};
template <class Pointer>
using UniqueLocal = Unique<LocalAllocated<Pointer>>;

// The block of GetEnvironmentStringsW.
struct EnvironmentBlock {
    using Raw = LPWCH;
    static Raw none() noexcept { return nullptr; }
    static bool valid(Raw raw) noexcept { return raw != nullptr; }
    static void close(Raw raw) noexcept { ::FreeEnvironmentStringsW(raw); }
};
using UniqueEnvironmentBlock = Unique<EnvironmentBlock>;

[[nodiscard]] Result<std::wstring> widen(std::string_view utf8);
// A password's UTF-16 form, written straight into `out` with no copy on the
// way (utf::assign_utf16_in_place); the caller wipes `out` after use.
[[nodiscard]] Result<void> widen_secret(std::string_view utf8, std::wstring& out);
[[nodiscard]] std::string narrow_lossy(std::wstring_view utf16);
// A path for a Win32 file call: in the extended-length form where that keeps
// its meaning (see os/long_path.hpp), so that no MAX_PATH limit applies.
[[nodiscard]] Result<std::wstring> widen_path(std::string_view path);

}  // namespace pnl::os::win32
