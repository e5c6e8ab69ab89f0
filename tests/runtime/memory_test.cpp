// SPDX-License-Identifier: GPL-2.0-or-later
// Checked allocation and internal checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "runtime/check.h"
#include "runtime/memory.h"

namespace vornd {
namespace {

// Tries the allocation helpers' working cases in this process and their fatal cases through
// EXPECT_EXIT, which runs the statement in a child so that the test program outlives the exit. A
// fatal case must end with status 1 and write a message to standard error that matches the
// pattern. Where a helper may move a block, the test takes the pointer anew before using or
// freeing it.
TEST(CheckedAlloc, NewMemoryIsFilled) {
    unsigned char* p = static_cast<unsigned char*>(checked_alloc(64));
    for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0xEE);
    p = static_cast<unsigned char*>(checked_realloc(p, 128));
    // Byte 63 is the last of the old block, so growing to 128 kept the contents.
    EXPECT_EQ(p[63], 0xEE);
    free_if_set(p);
    free_if_set(nullptr);
}

TEST(CheckedAlloc, StrdupAndStrcat) {
    char* s = checked_strdup("abc");
    EXPECT_STREQ(s, "abc");
    checked_strcat(&s, "def");
    EXPECT_STREQ(s, "abcdef");
    free_if_set(s);
    char* empty = nullptr;
    // A null target counts as an empty string.
    checked_strcat(&empty, "tail");
    EXPECT_STREQ(empty, "tail");
    free_if_set(empty);
}

TEST(CheckedAllocDeathTest, OutOfMemoryIsFatal) {
    EXPECT_EXIT(out_of_memory(12345), testing::ExitedWithCode(1),
                "Not enough memory \\(failed to allocate 12345 byte\\(s\\)\\)");
}

// The sanitizers' allocators end the process themselves on an impossible size.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(CheckedAllocDeathTest, FailedAllocationIsFatal) {
    EXPECT_EXIT(checked_alloc(SIZE_MAX / 2), testing::ExitedWithCode(1),
                "Not enough memory \\(failed to allocate [0-9]+ byte\\(s\\)\\)");
}

TEST(CheckedAllocDeathTest, FailedNewIsFatal) {
    EXPECT_EXIT(
        {
            install_out_of_memory_handler();
            std::size_t huge = SIZE_MAX / 4;
            volatile char* p = new char[huge];
            p[0] = 1;
        },
        testing::ExitedWithCode(1), "Not enough memory");
}
#endif

TEST(CheckDeathTest, FailedCheckNamesSourceLineAndCondition) {
    // 3 > 5 is false, so the check must fire.
    int size = 3;
    EXPECT_EXIT(VORND_CHECK("tools", size > 5), testing::ExitedWithCode(1),
                "tools: [0-9]+: size > 5: assertion failed");
}

}  // namespace
}  // namespace vornd
