// SPDX-License-Identifier: GPL-2.0-or-later
#include "freq/limits.h"

namespace vornd::freq {

// Keeps a running total of the files and bytes granted to one request list. start_account sets the
// limits and the rate, and take_file then tests each file against the totals so far, adding it
// only when every limit holds, so a refused file leaves room for a smaller one.
limit_account start_account(const request_limits& limits, std::uint64_t baud)
{
    limit_account a;
    a.limits = limits;
    a.bytes_per_second = baud / 8;
    return a;
}

std::string take_file(limit_account& a, std::uint64_t size)
{
    const request_limits& l = a.limits;
    if (l.files && a.files + 1 > *l.files)
        return "over the limit of " + std::to_string(*l.files) + " files";
    std::uint64_t total = a.bytes + size;
    bool overflow = total < a.bytes;
    if (overflow) total = UINT64_MAX;
    if (l.bytes && (overflow || total > *l.bytes))
        return "over the limit of " + std::to_string(*l.bytes) + " bytes";
    // At 33600 baud the rate is 4200, so 42001 bytes count as 11 seconds and exceed a limit of 10.
    if (l.seconds && a.bytes_per_second > 0) {
        // total / rate > seconds, without overflow: round the time up.
        std::uint64_t seconds = total / a.bytes_per_second + (total % a.bytes_per_second != 0);
        if (seconds > *l.seconds)
            return "over the limit of " + std::to_string(*l.seconds) + " seconds at " +
                   std::to_string(a.bytes_per_second) + " bytes a second";
    }
    ++a.files;
    a.bytes = total;
    return {};
}

}  // namespace vornd::freq
