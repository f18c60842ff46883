// Owners of what the security calls hand out: LocalAlloc buffers (SIDs,
// descriptors, access lists, strings), NetApi buffers and kernel objects.
#pragma once

#include "os/unique.hpp"
#include "os/win32/windows.hpp"

namespace pnl::os::win32 {

struct LocalAllocation {
    using Raw = HLOCAL;
    static Raw none() noexcept { return nullptr; }
    static bool valid(Raw raw) noexcept { return raw != nullptr; }
    static void close(Raw raw) noexcept { ::LocalFree(raw); }
};
using UniqueLocal = Unique<LocalAllocation>;

// Both INVALID_HANDLE_VALUE and NULL mean "none".
struct KernelObject {
    using Raw = HANDLE;
    static Raw none() noexcept { return nullptr; }
    static bool valid(Raw raw) noexcept { return raw != nullptr && raw != INVALID_HANDLE_VALUE; }
    static void close(Raw raw) noexcept { ::CloseHandle(raw); }
};
using UniqueKernelObject = Unique<KernelObject>;

}  // namespace pnl::os::win32
