// SPDX-License-Identifier: GPL-2.0-or-later
// Signals that end a daemon while sessions run in both directions: the shutdown
// lines, the exit status, no busy or call flag and no pid file left behind.
#include <gtest/gtest.h>

#include "support/daemon_fixture.h"

namespace vornd::e2e {
namespace {

// One signal with the text that the log must contain after it. SIGINT and SIGQUIT share the same
// text, so the log line alone does not tell them apart.
struct signal_case {
    int sig;
    const char* line;
};

// The parameter changes only the signal sent and the line expected; the sessions set up and the
// traces that must be gone are the same for each case.
class Shutdown : public testing::TestWithParam<signal_case> {};

TEST_P(Shutdown, EndsRunningSessionsAndCleansUp)
{
    const signal_case& c = GetParam();
    // A peer that accepts the call in its backlog and never says a word.
    int hole = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(hole, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(hole, 4), 0);
    // The bind asked for port 0, so the kernel chose one. This call writes it back into the
    // address, and the node line below takes it from there in host byte order.
    ASSERT_EQ(::getsockname(hole, reinterpret_cast<sockaddr*>(&a), &len), 0);

    node n("2:5020/1@fidonet", "Ending");
    // The 60 s session timeout is far longer than the 15 s allowed for stopping, so silent
    // sessions cannot pass the test by timing out on their own.
    n.add_extra("timeout 60\nnode 2:5020/2@fidonet 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + " -\n");
    ASSERT_TRUE(n.start_listening({"-P", "2:5020/2@fidonet"}));
    std::vector<raw_peer> callers(3);
    for (raw_peer& p : callers) ASSERT_TRUE(p.connect(n.port()));
    // The signal must find all four sessions under way, three incoming and one outgoing. A
    // successful connect does not show that, since the kernel completes it before the daemon
    // accepts, so the log is awaited instead.
    ASSERT_TRUE(wait_until([&] { return n.log_count("incoming session with") == 3; }, 10s)) << n.log();
    ASSERT_TRUE(n.wait_log("outgoing session with")) << n.log();
    EXPECT_FALSE(n.outbound_files(".csy").empty()) << "the call holds its flag";
    EXPECT_TRUE(std::filesystem::exists(n.pid_path()));

    // The silent peer's socket stays open until the daemon has exited, so the outgoing call is
    // ended by the signal and not by the other side hanging up.
    exit_result r = n.stop(c.sig, 15s);
    ::close(hole);
    EXPECT_FALSE(r.timed_out) << n.log();
    EXPECT_EQ(r.status, 0);
    std::string log = n.log();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_NE(log.find("downing servmgr..."), std::string::npos);
    EXPECT_NE(log.find("downing clientmgr..."), std::string::npos);
    // One line for each of the three callers: every incoming session has to end in order, not just
    // vanish with the process.
    EXPECT_EQ(n.log_count("downing server..."), 3);
    EXPECT_EQ(log.find("threads exit timeout"), std::string::npos) << log;
    EXPECT_EQ(log.find("servmgr select()"), std::string::npos) << "shutdown failures are not logged";
    EXPECT_EQ(log.find("servmgr accept()"), std::string::npos);
    EXPECT_TRUE(n.outbound_files(".csy").empty());
    EXPECT_TRUE(n.outbound_files(".bsy").empty());
    EXPECT_FALSE(std::filesystem::exists(n.pid_path()));
}

INSTANTIATE_TEST_SUITE_P(Signals, Shutdown,
                         testing::Values(signal_case{SIGTERM, "Interrupted by Shutdown"},
                                         signal_case{SIGINT, "Interrupted by keyboard"},
                                         signal_case{SIGQUIT, "Interrupted by keyboard"}),
                         [](const testing::TestParamInfo<signal_case>& info) {
                             // The names become part of the test names and must be unique. A
                             // further signal needs its own case here, or it would fall into the
                             // default and repeat "sigquit".
                             switch (info.param.sig) {
                             case SIGTERM: return std::string("sigterm");
                             case SIGINT: return std::string("sigint");
                             default: return std::string("sigquit");
                             }
                         });

TEST(ShutdownIdle, ServerOnlyDaemonEndsOnSignal)
{
    node n("2:5020/1@fidonet", "Idle");
    // The rescan delay is longer than the 15 s stop limit, so the daemon has to react to the
    // signal during its wait; sitting the delay out would count as a time-out.
    n.add_extra("rescan-delay 60\n");
    ASSERT_TRUE(n.start_listening({"-s"}));
    exit_result r = n.stop(SIGTERM, 15s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(n.log_has("Closing server socket # "));
    // With -s the calling side is never started, so this shutdown has only the listening side to
    // bring down.
    EXPECT_FALSE(n.log_has("clientmgr started"));
    EXPECT_FALSE(std::filesystem::exists(n.pid_path()));
}

}  // namespace
}  // namespace vornd::e2e
