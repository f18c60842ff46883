// The wall clock as calendar fields, in UTC and in the machine's local time.
#pragma once

namespace pnl::os {

struct CivilTime {
    int year = 1970;
    int month = 1;  // 1..12
    int day = 1;    // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

// One reading of the clock, so that the two forms name the same instant.
struct WallClock {
    CivilTime utc;
    CivilTime local;
};

[[nodiscard]] WallClock wall_clock_now();

}  // namespace pnl::os
