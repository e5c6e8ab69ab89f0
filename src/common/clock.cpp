// SPDX-License-Identifier: GPL-2.0-or-later
#include "common/clock.h"

#include <sys/time.h>

#include <mutex>
#include <random>

namespace vornd {

// The system clock keeps UTC here, so no correction is needed.
std::time_t current_time() { return std::time(nullptr); }

std::tm utc_time(std::time_t when) {
    std::tm out{};
    gmtime_r(&when, &out);
    return out;
}

std::tm local_time(std::time_t when) {
    std::tm out{};
    localtime_r(&when, &out);
    return out;
}

int utc_offset_minutes(std::time_t when, std::optional<long> tzoff) {
    if (tzoff) return int(*tzoff / 60);
    // Both broken-down times read as plain UTC fields: their difference is the offset,
    // daylight saving included.
    std::tm local = local_time(when);
    std::tm utc = utc_time(when);
    local.tm_isdst = utc.tm_isdst = 0;
    return int((timegm(&local) - timegm(&utc)) / 60);
}

time_of_day_value time_of_day() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return {tv.tv_sec, long(tv.tv_usec / 1000) * 1000};
}

unsigned long random_number() {
    static std::mutex lock;
    static std::minstd_rand generator;
    static bool seeded = false;
    std::lock_guard<std::mutex> hold(lock);
    if (!seeded) {
        generator.seed(static_cast<std::minstd_rand::result_type>(current_time()));
        seeded = true;
    }
    return static_cast<unsigned long>(current_time()) + (generator() & 0x7fffffffUL);
}

}  // namespace vornd
