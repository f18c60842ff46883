#include "os/clock.hpp"
#include "os/win32/windows.hpp"

namespace pnl::os {
namespace {

CivilTime civil(const SYSTEMTIME& t) {
    return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

}  // namespace

WallClock wall_clock_now() {
    SYSTEMTIME utc{};
    ::GetSystemTime(&utc);
    SYSTEMTIME local{};
    // Without a time zone the local time is shown as UTC rather than not at all.
    if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
    return {civil(utc), civil(local)};
}

}  // namespace pnl::os
