// SPDX-License-Identifier: GPL-2.0-or-later
// What the outbound watch asks before it counts a flow file's notice as new mail: is
// the file still as this process left it?
#include "outbound/own_flow_writes.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "host/files.h"
#include "support/temp_tree.h"

namespace vornd {
namespace {

TEST(OwnFlowWrites, OnlyTheStateThisProcessLeftIsItsOwn)
{
    test::temp_tree tree;
    const std::string flow = tree.write("out/139c0002.flo", "^/files/a\n");
    EXPECT_FALSE(is_own_flow_state(flow)) << "never noted";

    unique_fd fd = open_file(flow, O_RDWR);
    ASSERT_TRUE(fd);
    note_own_flow_state(fd.get());
    EXPECT_TRUE(is_own_flow_state(flow));
    // Marked in place by this process, and noted again.
    ASSERT_EQ(::pwrite(fd.get(), "~", 1, 0), 1);
    note_own_flow_state(fd.get());
    fd.reset();
    EXPECT_TRUE(is_own_flow_state(flow));

    // Another program appends: that is news, and stays news.
    std::ofstream(flow, std::ios::app) << "^/files/b\n";
    EXPECT_FALSE(is_own_flow_state(flow));
    EXPECT_FALSE(is_own_flow_state(flow));

    // A new file under the same name is another file, whatever its size.
    note_own_flow_state(flow);
    const std::string aside = tree.path("aside.flo");
    tree.write("aside.flo", "~/files/a\n^/files/b\n");
    ASSERT_EQ(std::rename(aside.c_str(), flow.c_str()), 0);
    EXPECT_FALSE(is_own_flow_state(flow));
    EXPECT_FALSE(is_own_flow_state(tree.path("out/missing.flo")));
}

TEST(OwnFlowWrites, AnEmptyPollThisProcessMadeIsItsOwn)
{
    test::temp_tree tree;
    const std::string poll = tree.path("out/139c0003.dlo");
    tree.mkdir("out");
    ASSERT_TRUE(create_empty_file(poll));
    note_own_flow_state(poll);
    EXPECT_TRUE(is_own_flow_state(poll));
}

}  // namespace
}  // namespace vornd
