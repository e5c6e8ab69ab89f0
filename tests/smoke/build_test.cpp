#include <gtest/gtest.h>

#include "support/run_vornd.h"

TEST(Build, BinaryRuns) {
    auto r = vornd::test::run_vornd({});
    EXPECT_NE(r.status, 127);
}
