// What the two ways of starting a program as another account share with the
// rest of the process calls: the system's logon (system/logon.cpp) and the
// account records' stand-in of the Windows test programs (records/logon.cpp).
#pragma once

#include "os/win32/windows.hpp"

namespace pnl::os::win32 {

// A started program's three standard streams on one inheritable handle of
// the null device, which lives as long as this value.
struct NullStdio {
    UniqueHandle device;
    STARTUPINFOW startup{};
};

[[nodiscard]] Result<NullStdio> null_stdio(DWORD flags);

// SetErrorMode for the duration of one call, restored after it, so that a
// failing start shows no dialog box on a machine with nobody at it.
class ErrorModeScope {
public:
    ErrorModeScope() : previous_(::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX)) {}
    ~ErrorModeScope() { ::SetErrorMode(previous_); }
    ErrorModeScope(const ErrorModeScope&) = delete;
    ErrorModeScope& operator=(const ErrorModeScope&) = delete;

private:
    UINT previous_;
};

}  // namespace pnl::os::win32
