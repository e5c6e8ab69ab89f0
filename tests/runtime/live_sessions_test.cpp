// SPDX-License-Identifier: GPL-2.0-or-later
// The live registry with real threads: sessions that begin, move files and end while a
// reader takes snapshots; the totals come out exact and every slot is given back.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/live_sessions.h"

namespace vornd {
namespace {

// Drives the registry of running sessions through begin, file transfer and end, and compares its
// snapshots with totals worked out by hand. The calls take no session handle, so each worker
// thread carries one session from begin to end while a reader thread keeps taking snapshots. The
// second test follows a single row on one thread, where each field can be checked exactly.
TEST(LiveSessions, ConcurrentSessionsAddUpWhileAReaderLooks)
{
    // Totals may already hold other sessions of this process, so the checks below use differences.
    const live_totals before = live_totals_snapshot();
    constexpr int sessions = 16, files = 20;
    std::atomic<bool> done{false};
    std::atomic<int> rows_seen{0};
    std::thread reader([&] {
        while (!done.load()) {
            for (const live_session_view& v : live_sessions_snapshot()) {
                EXPECT_LE(v.sending.done, v.sending.size + 1);
                // Workers wait until this count leaves zero before they move files, so the reader
                // is sure to have seen a live row.
                if (v.node == "2:5020/7@fidonet") rows_seen.fetch_add(1);
            }
            live_totals_snapshot();
        }
    });
    std::vector<std::thread> workers;
    std::atomic<int> started{0};
    for (int i = 0; i < sessions; ++i)
        workers.emplace_back([&, i] {
            // Odd numbers send and even ones receive, which gives eight sessions in each
            // direction.
            const live_direction d = i % 2 ? live_direction::out : live_direction::in;
            live_session_begin(d, "127.0.0.1", std::time(nullptr));
            live_session_node("2:5020/7@fidonet");
            live_session_options(live_gz | live_nd);
            started.fetch_add(1);
            while (rows_seen.load() == 0) std::this_thread::yield();
            for (int f = 0; f < files; ++f) {
                live_file_begin(d, "file.bin", 1000, 0);
                for (uint64_t at = 0; at <= 1000; at += 100) live_file_progress(d, at);
                live_file_done(d, 1000);
            }
            // Sessions 0, 4, 8 and 12 end as failed: 4 of 16, leaving 12 that ended well.
            live_session_end(i % 4 != 0);
        });
    for (auto& w : workers) w.join();
    // Set only after the workers are joined, so the reader looks on through the whole run.
    done = true;
    reader.join();

    const live_totals after = live_totals_snapshot();
    for (int d = 0; d < 2; ++d) {
        EXPECT_EQ(after.running[d], before.running[d]);
        // For each direction 16 / 2 * 20 = 160 files, and at 1000 bytes each 160000 bytes.
        EXPECT_EQ(after.files[d] - before.files[d], uint64_t(sessions / 2 * files));
        EXPECT_EQ(after.bytes[d] - before.bytes[d], uint64_t(sessions / 2 * files * 1000));
    }
    EXPECT_EQ(after.ended_failed[0] + after.ended_failed[1] - before.ended_failed[0] - before.ended_failed[1],
              uint64_t(sessions / 4));
    EXPECT_EQ(after.ended_ok[0] + after.ended_ok[1] - before.ended_ok[0] - before.ended_ok[1],
              uint64_t(sessions - sessions / 4));
    uint64_t counted = 0, counted_before = 0;
    for (uint64_t b : after.duration_buckets) counted += b;
    for (uint64_t b : before.duration_buckets) counted_before += b;
    // Each ended session, failed or not, must fall into exactly one duration bucket.
    EXPECT_EQ(counted - counted_before, uint64_t(sessions));
    EXPECT_TRUE(live_sessions_snapshot().empty());
}

TEST(LiveSessions, ARowShowsTheFileInTransferAndItsSession)
{
    live_session_begin(live_direction::out, "192.0.2.1", 1000);
    live_session_node("2:5020/2@fidonet");
    live_session_options(live_crypt | live_tls);
    live_file_begin(live_direction::out, std::string(500, 'n'), 5000, 1000);
    live_file_progress(live_direction::out, 3000);
    auto rows = live_sessions_snapshot();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].direction, live_direction::out);
    EXPECT_EQ(rows[0].remote, "192.0.2.1");
    EXPECT_EQ(rows[0].node, "2:5020/2@fidonet");
    EXPECT_EQ(rows[0].options, unsigned(live_crypt | live_tls));
    // The reported position stands as given; the starting offset of 1000 is not added to it.
    EXPECT_EQ(rows[0].sending.done, 3000u);
    EXPECT_EQ(rows[0].sending.offset, 1000u);
    EXPECT_LT(rows[0].sending.name.size(), 500u);  // cut to the slot, never past it
    EXPECT_TRUE(rows[0].receiving.name.empty());
    live_file_done(live_direction::out, 5000);
    rows = live_sessions_snapshot();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].sending.name.empty());
    // The count follows the 5000 passed to live_file_done, with no deduction for the offset.
    EXPECT_EQ(rows[0].bytes_out, 5000u);
    live_session_end(true);
    EXPECT_TRUE(live_sessions_snapshot().empty());
}

}  // namespace
}  // namespace vornd
