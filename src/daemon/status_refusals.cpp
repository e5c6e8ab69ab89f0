// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon/status_refusals.h"

#include "log/log.h"

namespace vornd {

namespace {

// Counts refused requests under one lock and turns them into log lines, at most one per period.
// The totals only grow; each line reports their difference from a copy kept at the previous line.
// refused() opens a period, tick() or a later refusal closes it, next_tick() tells a waiting loop
// when that is due, and flush() closes it early.
constexpr auto log_period = std::chrono::seconds(60);

}  // namespace

void status_refusal_log::refused(status_refusal why, clock::time_point now) {
    // Nothing was refused, so no count changes and no minute opens.
    if (why == status_refusal::none) return;
    mutex_hold hold(lock_);
    // A minute nobody ticked is over: its line first, without this refusal.
    if (minute_open_ && now - minute_start_ >= log_period) write_line(now, true);
    switch (why) {
        case status_refusal::method: ++totals_.method; break;
        case status_refusal::path: ++totals_.path; break;
        case status_refusal::token: ++totals_.token; break;
        case status_refusal::none: break;
    }
    // A minute starts with its first refusal, not on the clock's minute. With refusals at 0 and 75
    // seconds, the second first writes the line for the first, which closes that minute, and then
    // opens a new one at 75.
    if (!minute_open_) {
        minute_open_ = true;
        minute_start_ = now;
    }
}

void status_refusal_log::tick(clock::time_point now) {
    mutex_hold hold(lock_);
    if (minute_open_ && now - minute_start_ >= log_period) write_line(now, true);
}

status_refusal_log::clock::time_point status_refusal_log::next_tick() const {
    mutex_hold hold(lock_);
    // The far future lets the caller take the earliest of several deadlines without a special
    // case.
    return minute_open_ ? minute_start_ + log_period : clock::time_point::max();
}

void status_refusal_log::flush(clock::time_point now) {
    mutex_hold hold(lock_);
    if (minute_open_) write_line(now, false);
}

status_refusal_counts status_refusal_log::totals() const {
    mutex_hold hold(lock_);
    return totals_;
}

void status_refusal_log::write_line(clock::time_point now, bool whole_minute) {
    // With 5 method refusals in total and 3 already logged, the line reports 2.
    const uint64_t method = totals_.method - logged_.method, path = totals_.path - logged_.path,
                   token = totals_.token - logged_.token;
    // A line written late still names the full 60 seconds. A minute cut short gives the time
    // elapsed, with fractions dropped: 19.8 seconds read 19.
    const long seconds = whole_minute ? static_cast<long>(log_period.count())
                                      : static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                            now - minute_start_).count());
    write_log(2, "status listener: refused %llu request(s) in the last %ld s (method %llu, path %llu, token %llu)",
              static_cast<unsigned long long>(method + path + token), seconds,
              static_cast<unsigned long long>(method), static_cast<unsigned long long>(path),
              static_cast<unsigned long long>(token));
    // Has to follow the subtraction above; from here the next line counts afresh while the totals
    // stay whole for the page and the metrics.
    logged_ = totals_;
    minute_open_ = false;
}

}  // namespace vornd
