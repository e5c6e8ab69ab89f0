// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/ratelimit.h"

#include <sys/time.h>

#include <algorithm>
#include <string>

#include "common/mask.h"
#include "config/config_set.h"
#include "log/log.h"
#include "protocol/session_state.h"

namespace vornd {

namespace {

// Picks the rate for a file from mask rules and session rates, then holds traffic to it by a
// running average. Starting a file sets the rate and zeroes the last check time, which makes the
// next check begin a new measurement. A later check, once the clock has moved, turns the bytes
// counted since the previous one into a speed, folds it into the average and, above the limit,
// returns 1 with the wait shortened.
constexpr long whole_rate = -100;  // 100 percent

void shorten(int64_t& wait_usec, int64_t delay_usec)
{
    if (delay_usec < wait_usec) wait_usec = std::max<int64_t>(delay_usec, 0);
}

unsigned cut_to_unsigned(double value)
{
    // A double outside the range of unsigned has no defined conversion, so both ends are clamped
    // first.
    return value >= 4294967295.0 ? 4294967295u : static_cast<unsigned>(std::max(value, 0.0));
}

}  // namespace

long file_rate(const std::vector<rate_rule>& rules, int kinds, std::string_view name,
               long session_rate, int session_percent)
{
    long r = whole_rate;
    for (const rate_rule& rule : rules) {
        if ((rule.address_type & kinds) == 0 || !match_mask(rule.mask, name, true)) continue;
        write_log(7, "%s matches rate limit mask %s", std::string(name).c_str(), rule.mask.c_str());
        r = rule.rate;
        break;
    }
    if (r == 0) return 0;
    if (r > 0) return session_percent != 0 ? r * session_percent / 100 : r;
    // With a session rate of 5000, a rule of -50 gives 2500 and the default of -100 gives 5000.
    return session_rate != 0 ? -r * session_rate / 100 : 0;
}

int session_kinds(const session_state& s)
{
    return session_address_type(s.listed, s.auth_state == auth_secure);
}

void rate_limit_file(rate_limiter& limiter, const session_state& s, std::string_view name,
                     const config_set& cfg)
{
    limiter.current_rate = file_rate(cfg.limit_rate, session_kinds(s), name, limiter.session_rate,
                                     limiter.session_percent);
    std::string text(name);
    if (limiter.current_rate != 0)
        write_log(3, "rate limit for %s is %ld cps", text.c_str(), limiter.current_rate);
    else
        write_log(5, "rate for %s is unlimited", text.c_str());
    limiter.last_sec = 0;
    limiter.last_usec = 0;
}

int rate_limit_check_at(rate_limiter& limiter, int64_t& wait_usec, int64_t now_sec,
                        int64_t now_usec)
{
    rate_limiter& l = limiter;
    if (l.current_rate == 0) return 0;
    const bool started = l.last_sec != 0 || l.last_usec != 0;
    if (started && (now_sec < l.last_sec || (now_sec == l.last_sec && now_usec < l.last_usec))) {
        write_log(3, "System time steps back, reset rate-limiting");
        l.last_sec = l.last_usec = 0;
    }
    if (l.last_sec == 0 && l.last_usec == 0) {
        l.last_sec = now_sec;
        l.last_usec = now_usec;
        l.average = 0;
        l.window_usec = 0;
        return 0;
    }
    // No time has passed, so working out a speed would divide by zero: up to one second's worth of
    // bytes may go, beyond that the wait is at most 100 ms.
    if (now_sec == l.last_sec && now_usec == l.last_usec) {
        if (l.bytes <= static_cast<uint64_t>(l.current_rate)) return 0;
        shorten(wait_usec, 100000);
        return 1;
    }

    const int64_t elapsed = (now_sec - l.last_sec) * 1000000 + (now_usec - l.last_usec);
    const double e = static_cast<double>(elapsed);
    const double current = static_cast<double>(l.bytes) * 1000000.0 / e;
    l.bytes = 0;
    l.last_sec = now_sec;
    l.last_usec = now_usec;
    constexpr double window_max = static_cast<double>(rate_window_max_usec);
    if (l.window_usec >= rate_window_max_usec) {
        // A full window keeps its length: 2 s at 2000 over an average of 1000 give (2 * 2000 + 8 *
        // 1000) / 10 = 1200.
        l.average = elapsed < rate_window_max_usec
                        ? (e * current + (window_max - e) * l.average) / window_max
                        : current;
    } else {
        const double w = static_cast<double>(l.window_usec);
        l.average = (w * l.average + e * current) / (w + e);
        l.window_usec = std::min(l.window_usec + elapsed, rate_window_max_usec);
    }
    write_log(9, "current cps is %u, avg. cps is %u", cut_to_unsigned(current),
              cut_to_unsigned(l.average));

    const double rate = static_cast<double>(l.current_rate);
    if (rate >= l.average) return 0;
    // The idle time that brings the average down to the rate, plus 1 ms: a 2 s window averaging
    // 1500 against a rate of 1000 gives 1001000 microseconds.
    const double delay = static_cast<double>(l.window_usec) * (l.average / rate - 1.0) + 1000.0;
    shorten(wait_usec, static_cast<int64_t>(delay));
    return 1;
}

int rate_limit_check(rate_limiter& limiter, int64_t& wait_usec)
{
    if (limiter.current_rate == 0) return 0;
    timeval now{};
    ::gettimeofday(&now, nullptr);
    // The clock is cut to whole milliseconds, so checks within the same millisecond see equal
    // times and take the branch for no time passed.
    return rate_limit_check_at(limiter, wait_usec, now.tv_sec, (now.tv_usec / 1000) * 1000);
}

}  // namespace vornd
