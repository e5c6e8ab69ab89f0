// SPDX-License-Identifier: GPL-2.0-or-later
// Calls on new mail: with rescan-delay an hour, a calling daemon finds new mail
// through its watch of the outbound and calls at once: a flow file, a poll made by
// another vornd process, mail in a zone or point directory or a box created after
// the start, a burst of files gathered into one rescan. A node on hold stays uncalled.
#include <gtest/gtest.h>

#include "support/vornp_client.h"
#include "support/run_vornd.h"
#include "support/two_nodes.h"

namespace vornd::e2e {
namespace {

class instant_calls : public two_nodes_test {
protected:
    instant_calls() : two_nodes_test("Caller", "Answering") {}

    void SetUp() override {
        a.know(b);
        b.know(a);
        ASSERT_TRUE(b.start_listening({"-s"}));
    }

    // Starts the caller with an hour between timed rescans and waits until its first
    // scan has found nothing to call.
    void start_caller() {
        a.add_extra("rescan-delay 1h\n");
        ASSERT_TRUE(a.start({"-c"}));
        ASSERT_TRUE(a.wait_log("watching the outbound: new mail is called at once")) << a.log();
        std::this_thread::sleep_for(300ms);
    }

    // With an hour between timed rescans, any call seen within the limit came from the watch.
    bool called(const std::string& address, std::chrono::milliseconds limit = 30s) {
        return a.wait_log("call to " + address, limit);
    }
};

TEST_F(instant_calls, NewFlowFileCallsAtOnce) {
    start_caller();
    spit(a.path("out/139c0002.flo"), "");
    EXPECT_TRUE(called("2:5020/2@fidonet")) << a.log();
    EXPECT_TRUE(b.wait_log("incoming from", 30s)) << b.log();
}

TEST_F(instant_calls, PollFromAnotherProcessCallsAtOnce) {
    start_caller();
    test::run_result poll = test::run_vornd({"-n", "-P", "2:5020/2@fidonet", a.config_path()});
    EXPECT_EQ(poll.status, 1) << poll.err;  // "Exit on option '-n'"
    EXPECT_TRUE(called("2:5020/2@fidonet")) << a.log();
}

TEST_F(instant_calls, DirectoriesMadeAfterTheStartAreWatched) {
    a.add_extra("node 3:5020/7@fidonet 127.0.0.1:1 -\n"
                "node 2:5020/2.1@fidonet 127.0.0.1:1 -\n"
                "filebox " + a.path("boxes") + "\n");
    std::filesystem::create_directories(a.path("boxes"));
    start_caller();
    spit(a.path("out.003/139c0007.flo"), "");
    EXPECT_TRUE(called("3:5020/7@fidonet")) << a.log();
    spit(a.path("out/139c0002.pnt/00000001.flo"), "");
    EXPECT_TRUE(called("2:5020/2.1@fidonet")) << a.log();
    spit(a.path("boxes/2.5020.2.0/file.txt"), "boxed");
    EXPECT_TRUE(called("2:5020/2@fidonet")) << a.log();
}

TEST_F(instant_calls, BurstIsGatheredIntoOneRescan) {
    start_caller();
    // A tosser appending a hundred attaches to the flow file, one write at a time.
    const std::string flow = a.path("out/139c0002.flo");
    for (int i = 0; i < 100; ++i)
        std::ofstream(flow, std::ios::app) << "^" << a.path("gone-" + std::to_string(i)) << "\n";
    ASSERT_TRUE(called("2:5020/2@fidonet")) << a.log();
    std::this_thread::sleep_for(1s);
    // One rescan before the call (the session's own marks in the flow file may bring
    // one more while the node is busy).
    const std::string log = a.log();
    const std::string before_call = log.substr(0, log.find("call to 2:5020/2@fidonet"));
    int rescans = 0;
    for (size_t at = 0; (at = before_call.find("new mail in the outbound, rescanning", at)) !=
                        std::string::npos;
         ++at)
        ++rescans;
    EXPECT_EQ(rescans, 1) << log;
    EXPECT_EQ(a.log_count("call to 2:5020/2@fidonet"), 1) << log;
}

TEST_F(instant_calls, NodeOnHoldIsNotCalled) {
    spit(a.path("out/139c0002.hld"), std::to_string(std::time(nullptr) + 3600));
    start_caller();
    spit(a.path("out/139c0002.flo"), "");
    EXPECT_FALSE(called("2:5020/2@fidonet", 1500ms)) << a.log();
    EXPECT_EQ(a.log_count("new mail in the outbound, rescanning"), 0) << a.log();
}

TEST_F(instant_calls, ShutdownEndsTheWaitAndTheWatch) {
    start_caller();
    exit_result r = a.stop(SIGTERM);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(a.log_has("exitfunc(): all threads finished")) << a.log();
    EXPECT_FALSE(a.log_has("threads exit timeout")) << a.log();
}

}  // namespace
}  // namespace vornd::e2e
