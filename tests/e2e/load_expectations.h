// SPDX-License-Identifier: GPL-2.0-or-later
// What every load run must show, whatever it tests besides: each caller's three files
// arrived once and intact (one of them resumed), and the daemon gave back its busy
// flags, partial files and descriptors.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "support/load_plan.h"

namespace vornd::e2e {

// `log`: the daemon's log, shown (its end) when sessions failed.
inline void expect_every_file_once_and_all_given_back(const load_figures& fig, int n, const std::string& log)
{
    EXPECT_EQ(fig.failed_sessions, 0) << fig.first_error << "\n" << tail_of(log);
    EXPECT_EQ(fig.files_arrived, 3 * n);
    EXPECT_EQ(fig.resumed, n);
    EXPECT_EQ(fig.files_lost, 0);
    EXPECT_EQ(fig.duplicates, 0);
    EXPECT_EQ(fig.corrupt, 0);
    EXPECT_EQ(fig.partials_left, 0u);
    EXPECT_EQ(fig.busy_flags_left, 0u);
    EXPECT_EQ(fig.fds_after, fig.fds_before);
}

}  // namespace vornd::e2e
