// SPDX-License-Identifier: GPL-2.0-or-later
// The built daemon over a real outbound: the queue listing of `printq` after the scan,
// and the -P polls with -n.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/run_vornd.h"
#include "support/temp_tree.h"

namespace vornd::test {
namespace {

class daemon_outbound : public testing::Test {
protected:
    daemon_outbound() {
        tree.mkdir("outbound");
        tree.mkdir("in");
    }
    std::string config(const std::string& extra) {
        return tree.write("vornd.conf",
                          "sysname Test\nsysop Test\nlocation Nowhere\nnodeinfo TCP\n"
                          "domain fidonet " + tree.path("outbound") + " 2\n"
                          "address 2:5020/1@fidonet\n"
                          "inbound " + tree.path("in") + "\n"
                          "log " + tree.path("vornd.log") + "\n"
                          "rescan-delay 1\n" + extra);
    }
    temp_tree tree;
    const std::map<std::string, std::string> env = {{"VORND_LOG", ""}};
};

// Nodes that are never called ("-" hosts) still show in the listing; with nothing to
// call, -p ends after the first scan.
TEST_F(daemon_outbound, PrintqListsTheQueueAfterTheScan) {
    tree.write("outbound/139c0002.cut", "");
    tree.write("outbound/139c0002.hlo", "");
    tree.write("outbound/139c0003.bsy", "1\n");
    tree.write("outbound.001/00010001.pnt/00000002.req", "");
    std::string cfg = config("printq\nnode 2:5020/2 -\nnode 2:5020/3 -\nnode 1:1/1.2 -\n");
    run_result r = run_vornd({"-p", cfg}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("$ -h 1:1/1.2@fidonet\n  ch 2:5020/2@fidonet\n  -- 2:5020/3@fidonet\tbusy\n"),
              std::string::npos)
        << r.out;
}

TEST_F(daemon_outbound, PollsFromTheCommandLineThenCheckOnly) {
    std::string cfg = config("");
    run_result r = run_vornd({"-n", "-P", "1:2/3.4", "-P", "2:5020/5@othernet", cfg}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(tree.exists("outbound.001/00020003.pnt/00000004.dlo"));
    std::string log = read_file(tree.path("vornd.log"));
    EXPECT_NE(log.find("othernet: unknown domain"), std::string::npos) << log;
    EXPECT_NE(log.find("Exit on option '-n'"), std::string::npos) << log;
}

}  // namespace
}  // namespace vornd::test
