// SPDX-License-Identifier: GPL-2.0-or-later
// The listening daemon: its sockets, the incoming-session limit, the reload of a
// changed port, and what happens when a caller misbehaves.
#include <gtest/gtest.h>

#include <regex>

#include "support/daemon_fixture.h"

namespace vornd::e2e {
namespace {

// The opening of the daemon's side: its M_NUL lines up to the system name.
bool greeted(raw_peer& peer, const std::string& sysname)
{
    // Each frame read here is consumed, so a later read on the same peer starts after the matching
    // system-name line. The 10 s limit applies to each read_frame() call, not to the loop as a
    // whole; a failed read ends the loop and gives false.
    frame f;
    while (peer.read_frame(f, 10s))
        if (f.command && f.type == M_NUL && f.data == "SYS " + sysname) return true;
    return false;
}

// False means either that the connection failed or that the greeting never came; the two cases are
// not told apart. The system name is compared whole, so another daemon answering on that port does
// not count.
bool served(int port, const std::string& sysname, bool v6 = false)
{
    raw_peer peer;
    return peer.connect(port, v6) && greeted(peer, sysname);
}

bool ipv6_loopback_available()
{
    // Creating the socket only shows that the kernel knows the address family. The bind below
    // shows that ::1 is really configured; the zero-initialised port lets the kernel pick a free
    // one, so the probe cannot collide with a daemon.
    int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

TEST(Server, ListensOnBindaddrOnly)
{
    node n("2:5020/1@fidonet", "Bound");
    ASSERT_TRUE(n.start_listening());
    EXPECT_TRUE(served(n.port(), "Bound"));
    // Without an IPv6 loopback the connection would fail whatever the daemon does, and the check
    // would prove nothing.
    if (ipv6_loopback_available()) {
        raw_peer v6;
        EXPECT_FALSE(v6.connect(n.port(), true)) << "bindaddr 127.0.0.1 must not listen on ::1";
    }
    EXPECT_TRUE(n.log_has("servmgr started"));
    // Where it listens, once, as an important event (level 2, "+").
    const std::regex listening("(^|\n)\\+ [^\n]*\\] listening on 127\\.0\\.0\\.1:" + std::to_string(n.port()) + "\n");
    // The leading group ties the "+" mark to the start of a log line, and the newline after the
    // port stops a longer number from matching, as 50001 would for 5000.
    EXPECT_TRUE(std::regex_search(n.log(), listening)) << n.log();
    EXPECT_EQ(n.log_count("listening on"), 1) << n.log();
    EXPECT_TRUE(n.log_has("incoming from 127.0.0.1 ("));
    EXPECT_EQ(n.stop(SIGTERM).status, 0);
}

TEST(Server, WildcardListensOnBothFamilies)
{
    // The skip comes before the node is set up, because the listener on [::] can only be reached
    // here through ::1.
    if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback here";
    node n("2:5020/1@fidonet", "Wildcard");
    n.set_bindaddr("");
    ASSERT_TRUE(n.start_listening()) << n.log();
    EXPECT_TRUE(served(n.port(), "Wildcard", false));
    EXPECT_TRUE(served(n.port(), "Wildcard", true));
    EXPECT_FALSE(n.log_has("servmgr bind()")) << n.log();
    const std::string port = std::to_string(n.port());
    EXPECT_TRUE(n.log_has("listening on 0.0.0.0:" + port)) << n.log();
    EXPECT_TRUE(n.log_has("listening on [::]:" + port)) << n.log();
    EXPECT_EQ(n.stop(SIGTERM).status, 0);
}

TEST(Server, MaxserversZeroTurnsEveryCallerAway)
{
    node n("2:5020/1@fidonet", "Full");
    n.set_extra("maxservers 0\n");
    ASSERT_TRUE(n.start_listening());
    // Two callers are needed: with one, a line logged for each refusal would also give the count
    // of 1 expected below.
    for (int i = 0; i < 2; ++i) {
        raw_peer peer;
        ASSERT_TRUE(peer.connect(n.port()));
        std::string text;
        ASSERT_TRUE(peer.read_until(M_BSY, text)) << n.log();
        EXPECT_EQ(text, "Too many servers");
        EXPECT_TRUE(peer.closed_by_peer());
    }
    // Counted, not logged one by one: one line when the refusing begins.
    EXPECT_EQ(n.log_count("refusing 127.0.0.1: no free session slot"), 1) << n.log();
    // A refused caller never gets as far as the line that announces an incoming session.
    EXPECT_EQ(n.log_count("incoming from"), 0);
    EXPECT_EQ(n.stop(SIGTERM).status, 0);
}

TEST(Server, CallerBeyondMaxserversIsBusyAndSlotComesBack)
{
    node n("2:5020/1@fidonet", "One");
    n.set_extra("maxservers 1\n");
    ASSERT_TRUE(n.start_listening());
    raw_peer first;
    ASSERT_TRUE(first.connect(n.port()));
    // The greeting proves that the first session is up and holds the only slot. Connecting the
    // second peer before that would leave open which of the two gets refused.
    ASSERT_TRUE(greeted(first, "One"));

    raw_peer second;
    ASSERT_TRUE(second.connect(n.port()));
    std::string text;
    ASSERT_TRUE(second.read_until(M_BSY, text)) << n.log();
    EXPECT_EQ(text, "Too many servers");
    ASSERT_TRUE(second.closed_by_peer());

    first.close();
    // The slot is free again once the first session has ended (the second never
    // had one: the accept loop answered it).
    ASSERT_TRUE(wait_until([&] { return n.log_count("downing server...") >= 1; }, 10s));
    raw_peer third;
    ASSERT_TRUE(third.connect(n.port()));
    frame f;
    bool busy = false, greeted_third = false;
    // This loop does not use greeted(), which would return at the system name and drop any busy
    // frame it passed. Reading on to M_ADR catches a refusal at any point before the address, and
    // a silent peer ends the loop after 3 s.
    while (third.read_frame(f, 3s)) {
        if (f.command && f.type == M_BSY) busy = true;
        if (f.command && f.type == M_NUL && f.data == "SYS One") greeted_third = true;
        if (f.command && f.type == M_ADR) break;
    }
    EXPECT_TRUE(greeted_third);
    EXPECT_FALSE(busy) << n.log();
    EXPECT_EQ(n.stop(SIGTERM).status, 0);
}

TEST(Server, ChangedPortTakesEffectAfterReload)
{
    node n("2:5020/1@fidonet", "Moving");
    ASSERT_TRUE(n.start_listening({"-C"}));
    // The old port has to be saved first, since n.port() gives the new one once set_port() has
    // run.
    const int old_port = n.port();
    n.set_port(free_port());
    n.write_changed_config();
    // The process id is part of the test, so another process that happens to grab the new port
    // does not pass for the daemon.
    ASSERT_TRUE(wait_until([&] { return port_listening(n.port(), n.pid()); }, 10s)) << n.log();
    EXPECT_TRUE(wait_until([&] { return !port_listening(old_port); }, 5s));
    EXPECT_TRUE(served(n.port(), "Moving"));
    // A second start line would mean that the reload had restarted the manager instead of moving
    // its socket.
    EXPECT_EQ(n.log_count("servmgr started"), 1) << "the manager itself goes on";
    EXPECT_EQ(n.stop(SIGTERM).status, 0);
}

// A rescan-delay too long for milliseconds in an int (4294968 s would wrap to 704 ms)
// still means the configuration waits that long to be checked.
TEST(Server, LongRescanDelayIsNotCutShort)
{
    node n("2:5020/1@fidonet", "Patient");
    n.set_extra("rescan-delay 4294968\n");
    // The daemon is started with -C, as in the port test above, so that a changed file is noticed
    // without a signal; otherwise the silence expected below would prove nothing.
    ASSERT_TRUE(n.start_listening({"-C"}));
    n.set_port(free_port());
    n.write_changed_config();
    // 3 s is more than four times the wrapped delay of 704 ms, so a delay cut short would have led
    // to a reload by now.
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(n.log_has("Reloading configuration")) << n.log();
    EXPECT_EQ(n.stop(SIGTERM).status, 0);
}

TEST(Server, UsedPortIsFatal)
{
    node n("2:5020/1@fidonet", "Clash");
    // The blocker takes the node's own port before the daemon starts and keeps it until the daemon
    // has exited; closing it earlier could let the bind succeed.
    int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(n.port()));
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // On Linux a listening socket makes the second bind fail even if SO_REUSEADDR is set, so the
    // clash does not depend on socket options.
    ASSERT_EQ(::listen(blocker, 1), 0);
    // Plain start() is used because this daemon is expected to exit before it ever listens.
    ASSERT_TRUE(n.start({"-s"}));
    exit_result r = n.wait_exit(10s);
    ::close(blocker);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(n.log_has("servmgr bind() on 127.0.0.1:" + std::to_string(n.port()) + ": Address already in use"))
        << n.log();
    EXPECT_FALSE(std::filesystem::exists(n.pid_path()));
}

}  // namespace
}  // namespace vornd::e2e
