// SPDX-License-Identifier: GPL-2.0-or-later
#include "runtime/free_space.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "log/log.h"
#include "support/child_process.h"
#include "support/temp_tree.h"

namespace vornd {
namespace {

// Checks the free-space figure in KiB against statvfs on a real directory, on a missing path, and
// on block counts given straight to free_space_kib. The result has 32 bits, so 4 TiB and more
// comes out as getfree_unknown, the same value as a failed query.
TEST(GetFree, RealDirectoryGivesTheAvailableKiB) {
    test::temp_tree tree;
    struct statvfs fs;
    ASSERT_EQ(statvfs(tree.root().c_str(), &fs), 0);
    const std::uint64_t expected = std::uint64_t(fs.f_bavail) * fs.f_frsize / 1024;
    const std::uint32_t got = getfree(tree.root());
    // The right side is 2^32 KiB, or 4 TiB, the first figure that 32 bits cannot hold.
    if (expected >= (std::uint64_t(1024) << 32) / 1024) {
        EXPECT_EQ(got, getfree_unknown);
    } else {
        // Other processes may write meanwhile: allow 64 MiB of drift.
        EXPECT_NEAR(double(got), double(expected), 65536.0);
        // With less than 64 MiB free the tolerance above would accept 0 as well.
        EXPECT_GT(got, 0u);
    }
}

TEST(GetFree, MissingDirectoryGivesUnknownAndLogsTheError) {
    test::temp_tree tree;
    set_log_params(1, 1, "", {});
    std::string console;
    std::uint32_t got;
    {
        test::stderr_capture err;
        got = getfree(tree.path("no/such/dir"));
        console = err.text();
    }
    EXPECT_EQ(got, getfree_unknown);
    // Code 2 is ENOENT, the errno for the missing directory.
    EXPECT_NE(console.find("] GetDiskFreeSpace error: return code = 2\n"), std::string::npos) << console;
}

TEST(GetFree, KiBFigureAndTheFourTiBCap) {
    set_log_params(1, 6, "", {});
    struct row {
        std::uint64_t blocks, block_size;
        std::uint32_t kib;
        bool capped_line;
    };
    // Fractions are cut off: 3 blocks of 512 bytes are 1536 bytes, giving 1 KiB. One 4 KiB block
    // short of the limit gives 2^32 - 4 = 4294967292.
    const row rows[] = {
        {0, 4096, 0, false},
        {1, 512, 0, false},
        {3, 512, 1, false},
        {10, 4096, 40, false},
        {(std::uint64_t(1024) << 32) / 4096 - 1, 4096, 4294967292u, false},  // just below 4 TiB
        {(std::uint64_t(1024) << 32) / 4096, 4096, getfree_unknown, true},   // exactly 4 TiB
        {std::uint64_t(1) << 40, 1 << 20, getfree_unknown, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.blocks) + " x " + std::to_string(r.block_size));
        std::string console;
        {
            test::stderr_capture err;
            EXPECT_EQ(free_space_kib(r.blocks, r.block_size), r.kib);
            console = err.text();
        }
        // Compares both ways, so a figure below the cap must not log the line.
        EXPECT_EQ(console.find("GetDiskFreeSpaceEx() returns too big value (") != std::string::npos, r.capped_line)
            << console;
    }
    std::string console;
    {
        test::stderr_capture err;
        free_space_kib((std::uint64_t(1024) << 32) / 4096, 4096);
        console = err.text();
    }
    EXPECT_NE(console.find("returns too big value (1024*2^32) and getfree() is return ULONG_MAX (4294967295)"),
              std::string::npos)
        << console;
    // The log settings outlast this test, so the earlier level is put back.
    set_log_params(1, 1, "", {});
}

}  // namespace
}  // namespace vornd
