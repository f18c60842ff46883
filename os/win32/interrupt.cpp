/*
 * Routes console Ctrl+C and Ctrl+Break to one replaceable callback. on_interrupt swaps it in under
 * g_mutex and registers the system handler only on its first success. on_control copies it under
 * the same mutex before running it.
 */
#include "os/interrupt.hpp"
#include "os/win32/windows.hpp"

#include <mutex>

#include "os/os_error.hpp"

namespace pnl::os {
namespace {

std::mutex g_mutex;
std::function<void()> g_callback;
bool g_installed = false;

// The system runs a control handler on a thread of its own.
BOOL WINAPI on_control(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
    std::function<void()> callback;
    {
        const std::lock_guard lock(g_mutex);
        callback = g_callback;
    }
    // Run outside the lock, so the callback may itself call on_interrupt without deadlocking on
    // g_mutex.
    if (callback) callback();
    return TRUE;
}

}  // namespace

Result<void> on_interrupt(std::function<void()> callback) {
    const std::lock_guard lock(g_mutex);
    g_callback = std::move(callback);
    if (g_installed) return {};
    if (!::SetConsoleCtrlHandler(on_control, TRUE)) return pnl::unexpected(os_error("SetConsoleCtrlHandler"));
    g_installed = true;
    return {};
}

}  // namespace pnl::os
