/*
 * Reads the realtime clock once and gives that instant as both UTC and local civil time, so the
 * two always agree.
 */
#include <time.h>

#include "os/clock.hpp"

namespace pnl::os {
namespace {

CivilTime civil(const tm& t, long nanoseconds) {
    // tm counts years from 1900 and months from 0; nanoseconds truncate to milliseconds, so
    // 999,999,999 gives 999.
    return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
            static_cast<int>(nanoseconds / 1'000'000)};
}

}  // namespace

WallClock wall_clock_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    tm local{};
    ::gmtime_r(&now.tv_sec, &utc);
    ::localtime_r(&now.tv_sec, &local);
    return {civil(utc, now.tv_nsec), civil(local, now.tv_nsec)};
}

}  // namespace pnl::os
