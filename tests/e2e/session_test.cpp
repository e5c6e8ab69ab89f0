// SPDX-License-Identifier: GPL-2.0-or-later
// Two real nodes calling each other over loopback: a protected session with
// CRAM-MD5, a wrong password, a poll that ends once the queue is empty, and two
// daemons that both listen and call.
#include <gtest/gtest.h>

#include "support/daemon_fixture.h"
#include "support/two_nodes.h"

namespace vornd::e2e {
namespace {

// Each test fills in the node tables before poll_b(), because the daemons read them at start. When
// poll_b() returns, a has exited but b is still serving, so the test has to stop b itself.
class TwoNodes : public two_nodes_test {
protected:
    // a polls b once, b answering as a daemon; a's exit.
    exit_result poll_b() { return two_nodes_test::poll_b({}, 30s); }
};

TEST_F(TwoNodes, SharedPasswordGivesCramMd5Session)
{
    a.know(b, "secret");
    b.know(a, "secret");
    exit_result r = poll_b();
    EXPECT_EQ(r.status, 0) << a.log();
    EXPECT_TRUE(a.log_has("pwd protected session (MD5)")) << a.log();
    EXPECT_TRUE(a.log_has("done (to " + b.address() + ", OK, S/R: 0/0 (0/0 bytes))")) << a.log();
    EXPECT_TRUE(a.log_has("the queue is empty, quitting..."));
    // The two ends finish the session separately, so b may write its closing line after a has
    // exited. Hence the wait on b's log, while a's log is already complete and can be read at
    // once.
    ASSERT_TRUE(b.wait_log("done (from " + a.address() + ", OK, S/R: 0/0 (0/0 bytes))")) << b.log();
    EXPECT_TRUE(b.log_has("pwd protected session (MD5)")) << b.log();
    EXPECT_TRUE(a.outbound_files(".csy").empty());
    EXPECT_TRUE(a.outbound_files(".bsy").empty());
    EXPECT_TRUE(b.outbound_files(".bsy").empty());
    EXPECT_EQ(b.stop(SIGTERM).status, 0);
}

TEST_F(TwoNodes, WrongPasswordFailsOnBothSides)
{
    a.know(b, "secret");
    b.know(a, "other");
    exit_result r = poll_b();
    // The exit status covers the polling run, not the session: a refused password still gives 0,
    // and the failure shows only in the log.
    EXPECT_EQ(r.status, 0) << a.log();
    EXPECT_FALSE(a.log_has("pwd protected session"));
    EXPECT_TRUE(a.log_has("Bad password")) << a.log();
    EXPECT_TRUE(a.log_has("done (to " + b.address() + ", failed,")) << a.log();
    // The failure names the caller by its address and where it called from.
    ASSERT_TRUE(b.wait_log("`" + a.address() + " (127.0.0.1)': incorrect password")) << b.log();
    EXPECT_TRUE(b.wait_log(", failed, S/R: 0/0")) << b.log();
    // The two words differ so that each can be traced: "secret" is the password a holds for the
    // call, "other" the one b expects. Neither may appear in b's log.
    EXPECT_FALSE(b.log_has("secret")) << "a password never reaches the log";
    EXPECT_FALSE(b.log_has("other"));
    EXPECT_EQ(b.stop(SIGTERM).status, 0);
}

TEST_F(TwoNodes, UnprotectedPollEndsOnceQueueIsEmpty)
{
    // Only a gets a node line. b does not know its caller and must still accept the session,
    // without a password.
    a.know(b);
    exit_result r = poll_b();
    EXPECT_EQ(r.status, 0) << a.log();
    EXPECT_TRUE(a.log_has("done (to " + b.address() + ", OK, S/R: 0/0")) << a.log();
    EXPECT_TRUE(a.log_has("the queue is empty, quitting..."));
    EXPECT_TRUE(b.wait_log("done (from " + a.address() + ", OK")) << b.log();
    EXPECT_EQ(b.stop(SIGTERM).status, 0);
}

TEST_F(TwoNodes, CallOverIpv6Literal)
{
    int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 lo{};
    lo.sin6_family = AF_INET6;
    lo.sin6_addr = in6addr_loopback;
    // The port is left at zero, so this only asks whether ::1 can be bound. A machine without it
    // skips before any daemon is started.
    bool v6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&lo), sizeof lo) == 0;
    if (probe >= 0) ::close(probe);
    if (!v6) GTEST_SKIP() << "no IPv6 loopback here";
    a.set_bindaddr("");
    b.set_bindaddr("");
    // The node line is written by hand to give an IPv6 literal as the host. The brackets keep the
    // colons of the address apart from the one before the port; the log lines checked below show
    // the address without them.
    a.add_extra("node " + b.address() + " [::1]:" + std::to_string(b.port()) + " secret\n");
    b.know(a, "secret");
    exit_result r = poll_b();
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(a.log_has("trying ::1:" + std::to_string(b.port()) + "...")) << a.log();
    EXPECT_TRUE(a.log_has("done (to " + b.address() + ", OK")) << a.log();
    EXPECT_TRUE(b.wait_log("incoming from ::1 (")) << b.log();
    EXPECT_EQ(b.stop(SIGTERM).status, 0);
}

TEST_F(TwoNodes, TwoDaemonsListenAndCall)
{
    a.know(b, "secret");
    b.know(a, "secret");
    // b must be listening before a starts, because a is told by -P to call it.
    ASSERT_TRUE(b.start_listening());
    ASSERT_TRUE(a.start_listening({"-P", b.address()}));
    ASSERT_TRUE(a.wait_log("done (to " + b.address() + ", OK")) << a.log();
    // Both ends must have logged the end of the first session before the reverse call is
    // requested, so that the two calls do not overlap.
    ASSERT_TRUE(b.wait_log("done (from " + a.address() + ", OK")) << b.log();
    // Now the other way round, through a poll file dropped into b's outbound.
    spit(b.path("out/139c0001.dlo"), "");
    // The file name holds net and node as four hex digits each: 139c is 5020 and 0001 is 1. b has
    // to find the file during a scan of its outbound before it calls, so the wait is given 15 s.
    ASSERT_TRUE(b.wait_log("done (to " + a.address() + ", OK", 15s)) << b.log();
    ASSERT_TRUE(a.wait_log("done (from " + b.address() + ", OK")) << a.log();
    EXPECT_EQ(a.stop(SIGTERM).status, 0);
    EXPECT_EQ(b.stop(SIGTERM).status, 0);
    // The flags and pid files are checked only after both daemons have exited, when nothing can
    // still be holding them.
    for (node* n : {&a, &b}) {
        EXPECT_TRUE(n->outbound_files(".bsy").empty());
        EXPECT_TRUE(n->outbound_files(".csy").empty());
        EXPECT_FALSE(std::filesystem::exists(n->pid_path()));
    }
}

}  // namespace
}  // namespace vornd::e2e
