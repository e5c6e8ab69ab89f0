// SPDX-License-Identifier: GPL-2.0-or-later
// The status listener's log of refused requests: one line a minute, written when the
// minute is over even when no request follows, never a line a request.
#include "daemon/status_refusals.h"

#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.h"

namespace vornd {
namespace {

using namespace std::chrono_literals;
using clock_type = status_refusal_log::clock;

// Each search resumes one character past the last match, so overlapping matches count too. Pass a
// non-empty `what`: an empty one matches at every position.
int count_of(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(StatusRefusals, TheMinutesLineComesAtItsEndWithoutAnotherRequest)
{
    status_refusal_log log;
    const auto start = clock_type::now();
    EXPECT_EQ(log.next_tick(), clock_type::time_point::max());
    {
        test::log_capture capture;
        // The refusals carry made-up times, 0 to 4.99 s after `start`, so the test covers a whole
        // minute without sleeping.
        for (int i = 0; i < 500; ++i) log.refused(status_refusal::path, start + i * 10ms);
        for (int i = 0; i < 3; ++i) log.refused(status_refusal::token, start + 20s);
        log.refused(status_refusal::method, start + 30s);
        // The deadline is 60 s after the first refusal of the minute; the later ones at 20 s and
        // 30 s do not move it.
        EXPECT_EQ(log.next_tick(), start + 60s);
        log.tick(start + 59s);
        EXPECT_EQ(count_of(capture.text(), "status listener: refused"), 0) << capture.text();
    }
    {
        test::log_capture capture;
        log.tick(start + 60s);
        // Writing the line clears the deadline, so the tick at 200 s and the flush at 300 s have
        // nothing left to write.
        EXPECT_EQ(log.next_tick(), clock_type::time_point::max());
        log.tick(start + 200s);
        log.flush(start + 300s);
        const std::string text = capture.text();
        EXPECT_EQ(count_of(text, "status listener: refused 504 request(s) in the last 60 s (method 1, path 500, token 3)"), 1)
            << text;
        // The shorter text matches a line with whatever figures, so a second line with other
        // counts would fail here.
        EXPECT_EQ(count_of(text, "status listener: refused"), 1) << text;
    }
    // The totals outlive the minute's line, which resets only the counts of its own period.
    const status_refusal_counts t = log.totals();
    EXPECT_EQ(t.method, 1u);
    EXPECT_EQ(t.path, 500u);
    EXPECT_EQ(t.token, 3u);
}

TEST(StatusRefusals, ARefusalAfterAnUntickedMinuteWritesItFirstAndTheStopWritesTheRest)
{
    test::log_capture capture;
    status_refusal_log log;
    const auto start = clock_type::now();
    log.refused(status_refusal::token, start);
    // This call first writes the overdue minute with its one request, then opens a new minute at
    // 90 s, due at 90 + 60 = 150 s.
    log.refused(status_refusal::token, start + 90s);  // nobody ticked in between
    EXPECT_EQ(log.next_tick(), start + 150s);
    log.refused(status_refusal::none, start + 100s);  // not a refusal: counts nothing
    log.flush(start + 105s);
    const std::string text = capture.text();
    EXPECT_EQ(count_of(text, "refused 1 request(s) in the last 60 s (method 0, path 0, token 1)"), 1) << text;
    // The flush closes the second period early: 105 - 90 = 15 s.
    EXPECT_EQ(count_of(text, "refused 1 request(s) in the last 15 s (method 0, path 0, token 1)"), 1) << text;
    EXPECT_EQ(count_of(text, "status listener: refused"), 2) << text;
    EXPECT_EQ(log.totals().token, 2u);
}

}  // namespace
}  // namespace vornd
