// SPDX-License-Identifier: GPL-2.0-or-later
#include "freq/limits.h"

#include <gtest/gtest.h>

namespace vornd::freq {
namespace {

// Runs series of file sizes through a limit_account and compares every answer of take_file, where
// an empty string means the file was taken and counted. A refused file is not counted, so with 100
// bytes and sizes 60, 50 and 40 the second fails at 110 and the third still fits at exactly 100.
TEST(Limits, EachLimitRefusesTheFileThatWouldPassIt)
{
    struct row {
        request_limits limits;
        std::uint64_t baud;
        std::vector<std::uint64_t> sizes;
        std::vector<std::string> answers;  // "" taken
    };
    const std::string none;
    // In the last row a plain sum of UINT64_MAX and 1 would wrap to 0 and pass the limit.
    const row rows[] = {
        {{}, 0, {1, 1u << 30, 1}, {none, none, none}},
        {{2, {}, {}}, 0, {1, 1, 1}, {none, none, "over the limit of 2 files"}},
        {{{}, 100, {}}, 0, {60, 50, 40}, {none, "over the limit of 100 bytes", none}},
        // 800 bits a second: 100 bytes a second, 2 seconds are 200 bytes.
        {{{}, {}, 2}, 800, {150, 50, 1}, {none, none, "over the limit of 2 seconds at 100 bytes a second"}},
        {{{}, {}, 2}, 0, {1u << 30}, {none}},  // no rate: no time limit
        {{0, {}, {}}, 0, {1}, {"over the limit of 0 files"}},
        {{{}, UINT64_MAX, {}}, 0, {UINT64_MAX, 1}, {none, "over the limit of 18446744073709551615 bytes"}},
    };
    for (const row& r : rows) {
        // Each row starts a fresh account, and its sizes share it in order.
        limit_account a = start_account(r.limits, r.baud);
        for (std::size_t i = 0; i < r.sizes.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(take_file(a, r.sizes[i]), r.answers[i]);
        }
    }
}

}  // namespace
}  // namespace vornd::freq
