// SPDX-License-Identifier: GPL-2.0-or-later
// The calling side: -p polls, failed calls and their try records, busy nodes, the
// connect time-out and calls that need a tunnel.
#include <gtest/gtest.h>

#include "support/daemon_fixture.h"

namespace vornd::e2e {
namespace {

// BusyNodeIsSkipped spells this address out as a file name: net 5020 is 139c in hexadecimal and
// node 2 is 0002, so a change here needs the same change there.
const std::string peer_address = "2:5020/2@fidonet";

// A loopback listener the test owns; connections complete in the kernel's backlog
// whether or not anyone accepts them.
class listener {
public:
    // Binds to port 0, so the kernel picks a free port, and getsockname then reads back which one.
    // If any step fails, port_ stays 0.
    explicit listener(int backlog = 16) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, backlog) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~listener() {
        for (int c : clients_) ::close(c);
        ::close(fd_);
    }
    // A copy would close the same descriptors a second time in its destructor.
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;
    int port() const { return port_; }
    std::string host_entry() const { return "127.0.0.1:" + std::to_string(port_); }
    // Fills the accept queue with connections of its own, so that further SYNs are
    // dropped and a connect to it hangs.
    void fill_backlog(int count) {
        // The sockets are non-blocking because connects beyond the queue's capacity would
        // otherwise hang here too. For the same reason the result of connect is not looked at: "in
        // progress" is the normal answer.
        for (int i = 0; i < count; ++i) {
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port_));
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            // Kept open until the destructor, so that the connections go on occupying the queue
            // while the daemon calls.
            clients_.push_back(c);
        }
        // Lets the loopback handshakes finish, so that the queue is full before the daemon makes
        // its own connect.
        std::this_thread::sleep_for(100ms);
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> clients_;
};

// Only the caller is a real daemon here. The called side is a closed port, a listener that never
// answers or nothing at all, so the tests judge a call by the caller's log, its exit status and
// the files in its outbound.
class Client : public testing::Test {
protected:
    node caller{"2:5020/1@fidonet", "Caller"};

    void SetUp() override { caller.add_extra("try 5\nhold 0\n"); }

    // Runs one -p poll of the peer to its end, waiting at most 30 seconds. The peer's node line
    // has to be in the configuration before this is called. A daemon that does not start gives a
    // default exit_result.
    exit_result poll_peer(const std::vector<std::string>& more = {}) {
        std::vector<std::string> args{"-p", "-P", peer_address};
        args.insert(args.end(), more.begin(), more.end());
        if (!caller.start(args)) return {};
        return caller.wait_exit(30s);
    }

    // The text of the first .try file in the outbound, or an empty string when there is none, so
    // an empty result serves as "no failed try recorded".
    std::string try_record() const {
        auto files = caller.outbound_files(".try");
        return files.empty() ? std::string() : slurp(files.front());
    }
};

TEST_F(Client, RefusedCallIsRecordedAndPollQuits)
{
    // Nothing listens on this port, so the loopback connect is refused at once and no time-out is
    // involved.
    const int closed_port = free_port();
    caller.add_extra("node " + peer_address + " 127.0.0.1:" + std::to_string(closed_port) + " -\n");
    exit_result r = poll_peer();
    EXPECT_EQ(r.status, 0) << caller.log();
    EXPECT_TRUE(caller.log_has("call to " + peer_address));
    EXPECT_TRUE(caller.log_has("trying 127.0.0.1:" + std::to_string(closed_port) + "..."));
    EXPECT_TRUE(caller.log_has("connection to " + peer_address + " failed: Connection refused"))
        << caller.log();
    EXPECT_TRUE(caller.log_has("the queue is empty, quitting..."));
    EXPECT_NE(try_record().find("Connection refused"), std::string::npos) << try_record();
    EXPECT_TRUE(caller.outbound_files(".csy").empty()) << "the call flag is released";
    EXPECT_FALSE(std::filesystem::exists(caller.pid_path())) << "-p writes no pid file";
}

TEST_F(Client, EveryHostOfTheListIsTried)
{
    // Both ports refuse, so the caller has to go past the first failure to reach the second host.
    const int first = free_port(), second = free_port();
    caller.add_extra("node " + peer_address + " \"127.0.0.1:" + std::to_string(first) +
                     ",127.0.0.1:" + std::to_string(second) + "\" -\n");
    EXPECT_EQ(poll_peer().status, 0);
    EXPECT_TRUE(caller.log_has("trying 127.0.0.1:" + std::to_string(first) + "..."));
    EXPECT_TRUE(caller.log_has("trying 127.0.0.1:" + std::to_string(second) + "...")) << caller.log();
    // One failure for each host: a caller that gave up after the first would log 1.
    EXPECT_EQ(caller.log_count("failed: Connection refused"), 2);
}

TEST_F(Client, BusyNodeIsSkipped)
{
    // The node has a host and port that could be tried, so the missing call below can only come
    // from the flag.
    caller.add_extra("node " + peer_address + " 127.0.0.1:" + std::to_string(free_port()) + " -\n");
    // 2:5020/2 in the own zone's outbound: net and node in hexadecimal.
    spit(caller.path("out/139c0002.bsy"), "12345\n");
    // The scan sees the flag, so the node is not due at all.
    EXPECT_EQ(poll_peer().status, 0);
    EXPECT_FALSE(caller.log_has("call to ")) << caller.log();
    EXPECT_TRUE(caller.log_has("the queue is empty, quitting..."));
    EXPECT_TRUE(std::filesystem::exists(caller.path("out/139c0002.bsy"))) << "another's flag stays";
}

TEST_F(Client, ConnectTimeoutBoundsAHangingConnect)
{
    // With a backlog of 0 Linux still queues one completed connection, so four are more than
    // enough to fill it.
    listener hole(0);
    hole.fill_backlog(4);
    // Without a limit of its own, the connect would last as long as the kernel repeats its SYNs,
    // by default about two minutes, well past the 30 seconds poll_peer waits.
    caller.add_extra("connect-timeout 1\nnode " + peer_address + " " + hole.host_entry() + " -\n");
    EXPECT_EQ(poll_peer().status, 0);
    EXPECT_TRUE(caller.log_has("connection to " + peer_address + " failed: Connection timed out"))
        << caller.log();
}

TEST_F(Client, SilentProxyFailsTheCallAfterTheTimeout)
{
    // Never accepts, yet the kernel completes the handshake. The caller therefore logs "connected"
    // and then waits for a proxy answer that does not come.
    listener proxy;
    const int target = free_port();
    caller.add_extra("proxy " + proxy.host_entry() + "\nnode " + peer_address + " 127.0.0.1:" +
                     std::to_string(target) + " -\n");
    EXPECT_EQ(poll_peer().status, 0);
    EXPECT_TRUE(caller.log_has("trying 127.0.0.1:" + std::to_string(target) + " via proxy " +
                               proxy.host_entry() + "...")) << caller.log();
    EXPECT_TRUE(caller.log_has("connected"));
    EXPECT_TRUE(caller.log_has("proxy timeout...")) << caller.log();
    EXPECT_FALSE(caller.log_has("outgoing session")) << "no session runs without the tunnel";
    EXPECT_NE(try_record().find("Connection timed out"), std::string::npos) << try_record();
}

TEST_F(Client, NoproxyNodeIsCalledDirectly)
{
    // This proxy can be connected to while the target refuses, so "Connection refused" in the log
    // shows that the call went straight to the target.
    listener proxy;
    const int target = free_port();
    caller.add_extra("proxy " + proxy.host_entry() + "\nsocks " + proxy.host_entry() + "\nnode " +
                     peer_address + " 127.0.0.1:" + std::to_string(target) + " - -noproxy\n");
    EXPECT_EQ(poll_peer().status, 0);
    EXPECT_TRUE(caller.log_has("trying 127.0.0.1:" + std::to_string(target) + "...")) << caller.log();
    EXPECT_FALSE(caller.log_has(" via "));
    EXPECT_TRUE(caller.log_has("failed: Connection refused"));
}

TEST_F(Client, ProxyWithoutPortFallsBackToDefault)
{
    caller.add_extra("proxy 127.0.0.1\nnode " + peer_address + " 127.0.0.1:" +
                     std::to_string(free_port()) + " -\n");
    EXPECT_EQ(poll_peer().status, 0);
    // The service name "squid" may or may not be known here; 3128 is what is tried then.
    if (caller.log_has("Port squid not found, try default 3128")) {
        // Checked only where the service name lookup failed. On a system that knows "squid" the
        // test asserts no more than the exit status.
        EXPECT_TRUE(caller.log_has("via proxy 127.0.0.1:3128...")) << caller.log();
    }
}

TEST_F(Client, QueueIsPrintedWithPrintq)
{
    caller.add_extra("printq\nnode " + peer_address + " 127.0.0.1:" + std::to_string(free_port()) +
                     " -\n");
    EXPECT_EQ(poll_peer().status, 0);
    // The queue goes to standard output, which is read here from the file "stdout" in the node's
    // directory, not from the log.
    EXPECT_NE(slurp(caller.path("stdout")).find(peer_address), std::string::npos)
        << slurp(caller.path("stdout"));
}

TEST_F(Client, BindaddrOfOtherFamilySkipsTheAddress)
{
    // bindaddr is 127.0.0.1: an IPv6 address cannot be called from it.
    caller.add_extra("node " + peer_address + " [::1]:" + std::to_string(free_port()) + " -\n");
    EXPECT_EQ(poll_peer().status, 0);
    EXPECT_TRUE(caller.log_has("call to " + peer_address)) << caller.log();
    // Neither a failure nor any other "connection to" line may appear: the address is dropped
    // before a connect is attempted, although the call itself has been logged.
    EXPECT_FALSE(caller.log_has("connection to ")) << caller.log();
    EXPECT_FALSE(caller.log_has("bind -- getaddrinfo"));
    EXPECT_TRUE(try_record().empty()) << "a skipped address is no failed try";
}

TEST_F(Client, MaxclientsZeroNeverCalls)
{
    caller.add_extra("maxclients 0\nnode " + peer_address + " 127.0.0.1:" +
                     std::to_string(free_port()) + " -\n");
    // Runs with -c instead of -p, so the daemon does not quit by itself and has to be stopped
    // below.
    ASSERT_TRUE(caller.start({"-c", "-P", peer_address}));
    ASSERT_TRUE(caller.wait_log("clientmgr started"));
    // A call that never comes can only be shown by leaving time for one. The wait starts once the
    // client manager has reported itself started.
    std::this_thread::sleep_for(2500ms);
    exit_result r = caller.stop(SIGTERM);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(caller.log_has("call to ")) << caller.log();
    EXPECT_TRUE(caller.log_has("downing clientmgr..."));
}

TEST_F(Client, PollWithNothingToCallQuitsAtOnce)
{
    // No node line and no -P, so the queue is empty from the start.
    ASSERT_TRUE(caller.start({"-p"}));
    exit_result r = caller.wait_exit(20s);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(caller.log_has("clientmgr started"));
    EXPECT_TRUE(caller.log_has("the queue is empty, quitting...")) << caller.log();
    // A poll runs the client manager alone, without the server side.
    EXPECT_FALSE(caller.log_has("servmgr started"));
}

}  // namespace
}  // namespace vornd::e2e
