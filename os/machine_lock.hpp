// A lock shared by every process of the machine, whichever user runs them.
// The setup program's provisioning holds it, so that two runs never
// interleave their account resets and their writes of the users file and
// the marker.
//
// Windows: a named mutex in the global namespace ("Global\<name>"), waited
// for with WaitForSingleObject; a mutex whose holder ended without releasing
// it (WAIT_ABANDONED) is taken over, since what it guarded is left in a state
// the next holder must repair anyway. Released with ReleaseMutex and closed.
// Host layer: the file "locks/<name>" of the machine folder, opened without
// following a link and locked with flock(LOCK_EX), retried until the wait
// runs out; the lock ends when the descriptor is closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/error.hpp"
#include "os/win32_errors.hpp"
#include "os/unique.hpp"

namespace pnl::os {

// WAIT_TIMEOUT: the lock was still held when the wait ran out.

struct MachineLockTraits {
    using Raw = std::intptr_t;
    static constexpr Raw none() noexcept { return -1; }
    static bool valid(Raw raw) noexcept;
    static void close(Raw raw) noexcept;
};

// Held while the value lives. Move-only.
class MachineLock {
public:
    // `name` is a plain name (letters, digits, "-", "_", "."). Waits at most
    // `wait` for another holder; the error carries kErrorWaitTimeout then,
    // or the system's code when the lock cannot be made at all.
    [[nodiscard]] static Result<MachineLock> acquire(std::string_view name, std::chrono::milliseconds wait);

private:
    explicit MachineLock(std::intptr_t raw) : lock_(raw) {}
    Unique<MachineLockTraits> lock_;
};

}  // namespace pnl::os
