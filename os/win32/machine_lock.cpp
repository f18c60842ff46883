/*
 * Takes a machine-wide named mutex in the Global namespace, waiting up to a bounded time. The
 * returned MachineLock holds the handle, and its traits release the mutex and then close the
 * handle.
 */
#include "os/machine_lock.hpp"

#include "os/win32/windows.hpp"

#include <algorithm>

namespace pnl::os {

bool MachineLockTraits::valid(Raw raw) noexcept { return raw != -1 && raw != 0; }

void MachineLockTraits::close(Raw raw) noexcept {
    const HANDLE mutex = reinterpret_cast<HANDLE>(raw);
    ::ReleaseMutex(mutex);
    ::CloseHandle(mutex);
}

Result<MachineLock> MachineLock::acquire(std::string_view name, std::chrono::milliseconds wait) {
    TRY_ASSIGN(const std::wstring wide, win32::widen("Global\\" + std::string(name)));
    const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, wide.c_str());
    if (mutex == nullptr) {
        const DWORD code = ::GetLastError();
        return pnl::unexpected(Error::from_os("CreateMutexW Global\\" + std::string(name), code));
    }
    // Zero or negative waits poll once, and long waits are capped at 0x7FFFFFFF ms, so a huge
    // count never turns into INFINITE (0xFFFFFFFF).
    const DWORD millis = wait.count() <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(wait.count(), 0x7FFFFFFF));
    const DWORD waited = ::WaitForSingleObject(mutex, millis);
    // An abandoned mutex still passes ownership to this thread, so it counts as acquired.
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return MachineLock(reinterpret_cast<std::intptr_t>(mutex));
    const DWORD code = waited == WAIT_TIMEOUT ? WAIT_TIMEOUT : ::GetLastError();
    ::CloseHandle(mutex);
    return pnl::unexpected(Error::from_os("WaitForSingleObject Global\\" + std::string(name), code));
}

}  // namespace pnl::os
