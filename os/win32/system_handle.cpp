#include "os/system_handle.hpp"
#include "os/win32/windows.hpp"

namespace pnl::os {

// NULL is never a file or pipe handle either, and some calls return it on failure.
bool SystemHandle::valid(Raw raw) noexcept { return raw != none() && raw != 0; }

void SystemHandle::close(Raw raw) noexcept { ::CloseHandle(reinterpret_cast<HANDLE>(raw)); }

}  // namespace pnl::os
