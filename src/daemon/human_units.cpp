// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon/human_units.h"

#include <cinttypes>
#include <cstdio>

#include "common/clock.h"

namespace vornd {

// Formats numbers and times into short texts through a local 32-byte buffer that is copied into
// the returned string. The unit is chosen before rounding, so 1048575 bytes give "1024 KiB", not
// "1.0 MiB", and sizes beyond the last unit just grow in TiB.
std::string human_size(uint64_t bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(bytes);
    int u = 0;
    while (v >= 1024 && u < 4) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    if (u == 0) std::snprintf(buf, sizeof buf, "%" PRIu64 " B", bytes);
    else std::snprintf(buf, sizeof buf, v < 10 ? "%.1f %s" : "%.0f %s", v, units[u]);
    return buf;
}

std::string human_span(std::time_t seconds) {
    // Negative spans, as from a clock set back, count as "0s". Smaller units are cut off, not
    // rounded: 90061 seconds give "1d01h".
    const long s = seconds < 0 ? 0 : static_cast<long>(seconds);
    char buf[32];
    if (s < 60) std::snprintf(buf, sizeof buf, "%lds", s);
    else if (s < 3600) std::snprintf(buf, sizeof buf, "%ldm%02lds", s / 60, s % 60);
    else if (s < 86400) std::snprintf(buf, sizeof buf, "%ldh%02ldm", s / 3600, s / 60 % 60);
    else std::snprintf(buf, sizeof buf, "%ldd%02ldh", s / 86400, s / 3600 % 24);
    return buf;
}

std::string human_time(std::time_t when) {
    char buf[32];
    std::tm tm = local_time(when);
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return buf;
}

}  // namespace vornd
