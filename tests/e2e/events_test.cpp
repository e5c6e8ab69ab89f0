// SPDX-License-Identifier: GPL-2.0-or-later
// Events on received files in a running daemon: received names that a shell would
// read as more than a name never reach one, a command that sleeps holds only its own
// session, and detached commands leave no zombie behind.
#include <gtest/gtest.h>

#include <future>

#include "support/daemon_files.h"
#include "support/vornp_client.h"
#include "support/zombies.h"

namespace vornd::e2e {
namespace {

outgoing_file file_named(const std::string& net_name, const std::string& data = "data\n")
{
    outgoing_file f;
    f.name = net_name;
    f.data = data;
    return f;
}

TEST(Events, ReceivedNamesNeverReachAShellUnchecked)
{
    node b{"2:5020/2@fidonet", "Node B"};
    std::string ran = b.path("ran");
    b.add_extra("exec \"!echo *F >> " + ran + "\" *\n");
    ASSERT_TRUE(b.start_listening({"-s"}));

    session_plan plan;
    plan.address = "2:5020/1@fidonet";
    // Net names as they travel: "\x20" is a blank, "\x0a" a line end.
    const std::vector<std::pair<std::string, std::string>> unsafe = {
        {"a;echo\\x20pwned.pkt", "a;echo pwned.pkt"},
        {"$(echo\\x20pwned).pkt", "$(echo pwned).pkt"},
        {"`echo\\x20pwned`.pkt", "`echo pwned`.pkt"},
        {"a\\x20b.pkt", "a b.pkt"},
        {"x|id>y.pkt", "x|id>y.pkt"},
    };
    for (auto& [net, stored] : unsafe) plan.files.push_back(file_named(net));
    plan.files.push_back(file_named("line\\x0aend.pkt"));   // stored as line_end.pkt
    plan.files.push_back(file_named("../../escape.pkt"));  // stored as .._.._escape.pkt
    plan.files.push_back(file_named("plain.pkt"));
    session_result r = run_session(b.port(), plan);
    ASSERT_TRUE(r.finished) << r.error << "\n" << b.log();
    ASSERT_TRUE(b.wait_log("session closed, quitting")) << b.log();

    std::string inbound = b.path("in-insecure");
    for (auto& [net, stored] : unsafe)
        EXPECT_TRUE(file_exists(inbound + "/" + stored)) << stored << " stays in the inbound";
    EXPECT_EQ(b.log_count("Security problem. Execution aborted..."), int(unsafe.size())) << b.log();
    EXPECT_EQ(slurp(ran), inbound + "/line_end.pkt\n" + inbound + "/.._.._escape.pkt\n" +
                              inbound + "/plain.pkt\n");
    EXPECT_FALSE(file_exists(b.path("escape.pkt")));
    EXPECT_EQ(b.stop(SIGTERM).status, 0);
}

TEST(Events, SleepingCommandHoldsOnlyItsOwnSession)
{
    node b{"2:5020/2@fidonet", "Node B"};
    std::string ran = b.path("detached");
    b.add_extra("exec \"!sleep 12\" *.slow\n"
                "exec \"!@@echo *A0 >> " + ran + "\" *.txt\n");
    ASSERT_TRUE(b.start_listening({"-s"}));

    session_plan slow;
    slow.address = "2:5020/1@fidonet";
    slow.files.push_back(file_named("x.slow"));
    auto started = steady::now();
    auto first = std::async(std::launch::async, [&] { return run_session(b.port(), slow); });
    ASSERT_TRUE(b.wait_log("executing `sleep 12'")) << b.log();

    // Other sessions go on meanwhile, and their detached commands run.
    for (int n = 3; n <= 5; ++n) {
        session_plan quick;
        quick.address = "2:5020/" + std::to_string(n) + "@fidonet";
        quick.files.push_back(file_named("f" + std::to_string(n) + ".txt"));
        session_result q = run_session(b.port(), quick);
        EXPECT_TRUE(q.finished) << q.error << "\n" << b.log();
    }
    // The margin is wide so that a loaded machine cannot make quick sessions look slow.
    EXPECT_LT(steady::now() - started, 10s) << "the quick sessions waited for the sleep";
    EXPECT_FALSE(b.log_has("rc=0")) << "the sleep is still running";

    session_result r = first.get();
    EXPECT_TRUE(r.finished) << r.error;
    EXPECT_GE(steady::now() - started, 12s);
    EXPECT_TRUE(b.log_has("rc=0")) << b.log();
    auto lines = [&] {
        std::string text = slurp(ran);
        return std::count(text.begin(), text.end(), '\n');
    };
    ASSERT_TRUE(wait_until([&] { return lines() == 3; }, 5s)) << slurp(ran);
    // A command that has just ended is reaped a moment later.
    wait_until([&] { return test::zombie_children(b.pid()) == 0; }, 20s);
    EXPECT_EQ(test::zombie_children(b.pid()), 0);
    EXPECT_EQ(b.stop(SIGTERM).status, 0);
}

TEST(Events, FlagsAndDelayedCommandsAfterTheSession)
{
    node b{"2:5020/2@fidonet", "Node B"};
    std::string flag = b.path("toss.flg"), order = b.path("order");
    b.add_extra("flag " + flag + " *.pkt\n"
                "exec \"echo first >> " + order + "\" *.pkt\n"
                "exec \"echo second >> " + order + "\" *.pkt\n"
                "flag !" + b.path("now.flg") + " *.tic\n");
    ASSERT_TRUE(b.start_listening({"-s"}));
    session_plan plan;
    plan.address = "2:5020/1@fidonet";
    for (const char* name : {"1.pkt", "2.pkt", "3.pkt", "a.tic"}) plan.files.push_back(file_named(name));
    session_result r = run_session(b.port(), plan);
    ASSERT_TRUE(r.finished) << r.error;
    ASSERT_TRUE(b.wait_log("session closed, quitting")) << b.log();
    EXPECT_TRUE(file_exists(flag));
    EXPECT_TRUE(file_exists(b.path("now.flg")));
    // Each delayed action once, the newest first, after the session's close.
    EXPECT_EQ(slurp(order), "second\nfirst\n");
    EXPECT_EQ(b.log_count("Creating " + flag), 1);
    std::string log = b.log();
    EXPECT_LT(log.find("done (from 2:5020/1@fidonet"), log.find("Running echo second")) << log;
    EXPECT_EQ(b.stop(SIGTERM).status, 0);
}

TEST(Events, CommandsInheritNoDescriptorOfTheDaemon)
{
    // Run while the session's socket, the listening sockets, the log and the busy
    // flags are open: the command sees its standard streams and the directory ls reads.
    node b{"2:5020/2@fidonet", "Node B"};
    std::string fds = b.path("fds");
    b.add_extra("exec \"!ls /proc/self/fd > " + fds + "\" *.fds\n");
    ASSERT_TRUE(b.start_listening({"-s"}));
    session_plan plan;
    plan.address = "2:5020/1@fidonet";
    plan.files.push_back(file_named("x.fds"));
    session_result r = run_session(b.port(), plan);
    ASSERT_TRUE(r.finished) << r.error;
    EXPECT_EQ(slurp(fds), "0\n1\n2\n3\n");
    EXPECT_EQ(b.stop(SIGTERM).status, 0);
}

}  // namespace
}  // namespace vornd::e2e
