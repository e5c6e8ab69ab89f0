// SPDX-License-Identifier: GPL-2.0-or-later
// The built program starts at all: without arguments it prints its usage and ends with
// status 1; with -v it prints its name and version and ends with 0.
#include <gtest/gtest.h>

#include "support/run_vornd.h"

TEST(Build, BinaryRuns) {
    auto r = vornd::test::run_vornd({});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out.rfind("usage: vornd ", 0), 0u) << r.out << r.err;
    EXPECT_NE(r.out.find("-h       print this help"), std::string::npos) << r.out;
}

TEST(Build, VersionIsPrinted) {
    auto r = vornd::test::run_vornd({"-v"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Vornd 1.0.4 (", 0), 0u) << r.out << r.err;
}
