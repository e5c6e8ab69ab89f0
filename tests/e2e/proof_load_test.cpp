// SPDX-License-Identifier: GPL-2.0-or-later
// Many concurrent callers, each delivering three files, one of them resuming a
// partial: every file arrives once and intact, and the daemon gives back its busy
// flags, descriptors and partial files.
#include <gtest/gtest.h>

#include "e2e/load_expectations.h"
#include "support/load_plan.h"

namespace vornd::e2e {
namespace {

TEST(Load, SixtyCallersEachDeliverThreeFilesOneResumed)
{
    const int n = 60;
    node daemon{"2:5020/1@fidonet", "Load"};
    daemon.add_extra(load_config(n));
    ASSERT_TRUE(daemon.start_listening({"-s"}));
    load_figures fig = run_load(daemon, n, 20000);
    std::printf("[ figures  ] load: sessions %d, files %d, arrived %d, lost %d, duplicates %d, "
                "resumed %d, descriptors %d before / %d after, peak RSS %ld KiB, peak threads %d\n",
                fig.sessions, fig.files_expected, fig.files_arrived, fig.files_lost, fig.duplicates,
                fig.resumed, fig.fds_before, fig.fds_after, fig.peak_kib, fig.peak_threads);

    expect_every_file_once_and_all_given_back(fig, n, daemon.log());
    // A session costs a thread and its buffers; 60 of them stay far below this.
    EXPECT_LT(fig.peak_kib, 512 * 1024);
    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(daemon.stop(SIGTERM).status, 0);
}

}  // namespace
}  // namespace vornd::e2e
