// SPDX-License-Identifier: GPL-2.0-or-later
// Time helpers: the UTC clock, broken-down UTC and local time, the local offset from
// UTC (or the `tzoff` setting), a millisecond clock and the random number of names.
#pragma once
#include <ctime>
#include <optional>

namespace vornd {

// Seconds since 1970 UTC.
std::time_t current_time();

std::tm utc_time(std::time_t when);
std::tm local_time(std::time_t when);

// tzoff / 60 when `tzoff` (seconds) is set; otherwise local minus UTC in minutes at
// that moment, each read as a time without daylight saving.
int utc_offset_minutes(std::time_t when, std::optional<long> tzoff);

struct time_of_day_value {
    std::time_t seconds = 0;
    long microseconds = 0;  // millisecond resolution
};
time_of_day_value time_of_day();

// The current time plus a pseudo-random number (seeded from the time on first use).
unsigned long random_number();

}  // namespace vornd
