// SPDX-License-Identifier: GPL-2.0-or-later
// Strangers cannot take the daemon off the net. Distinct loopback source addresses
// (127.0.0.x) stand for distinct callers: one address holding hundreds of idle
// connections on the plain or the TLS port, and many addresses reconnecting as soon
// as they are dropped, leave callers from other addresses served at once and the
// daemon's threads near its cap; an address that keeps failing its login is refused at
// the accept for its penalty and served again after it; the login deadline ends a
// session that trickles bytes but leaves logged-in sessions alone; the log of a flood
// stays small.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <memory>
#include <thread>

#include "net/tls.h"
#include "net/transport.h"
#include "support/daemon_fixture.h"
#include "support/tls_certs.h"
#include "support/vornp_client.h"

namespace vornd::e2e {
namespace {

using test::test_certificates;

constexpr const char* caller_address = "2:5020/9@fidonet";
constexpr const char* protected_address = "2:5020/8@fidonet";

int threads_of(pid_t pid)
{
    return process_figures(pid).threads;
}

// Opens `count` connections from `source`, each left silent.
std::vector<raw_peer> idle_connections(const std::string& source, int port, int count)
{
    std::vector<raw_peer> peers(static_cast<size_t>(count));
    for (raw_peer& p : peers) EXPECT_TRUE(p.connect_from(source, port));
    return peers;
}

// True when the daemon answered `peer` with its opening and M_BSY "Too many servers":
// the accept loop writes them in one go, so the M_BSY is there with the opening.
bool turned_away(raw_peer& peer)
{
    std::string word, why, text;
    return read_opening(peer, word, why, 10s) && peer.read_until(M_BSY, text, 100ms) &&
           text == "Too many servers";
}

// A caller from `source` logs in without a password and ends an empty batch; false
// (with the reason in `why`) when it is not served.
bool served_from(const std::string& source, int port, std::string& why)
{
    raw_peer peer;
    if (!peer.connect_from(source, port)) {
        why = "no connection";
        return false;
    }
    std::string word;
    if (!read_opening(peer, word, why, 10s)) return false;
    if (!peer.login(caller_address)) {
        why = "no M_OK";
        return false;
    }
    if (!peer.finish_empty_batch()) {
        why = "no end of batch";
        return false;
    }
    return true;
}

// True when the daemon has closed the connection on `fd` (nothing is consumed).
bool closed_now(int fd)
{
    pollfd p{fd, POLLIN, 0};
    char c;
    return ::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Sends `bytes` on a transport, waiting for room.
bool send_all(transport t, const std::string& bytes)
{
    for (size_t sent = 0; sent < bytes.size();) {
        bool readable = false, writable = false;
        if (transport_wait(t, false, true, 10000, readable, writable) <= 0) return false;
        ssize_t n = transport_send(t, bytes.data() + sent, bytes.size() - sent);
        if (n > 0) sent += static_cast<size_t>(n);
        else if (errno != EAGAIN) return false;
    }
    return true;
}

// Reads frames until a command of `type`; false at the end of the stream or after
// ten seconds without one.
bool read_command(transport t, int type)
{
    std::string in;
    for (;;) {
        while (in.size() >= 2) {
            size_t len = ((static_cast<unsigned char>(in[0]) & 0x7F) << 8) | static_cast<unsigned char>(in[1]);
            if (in.size() < 2 + len) break;
            const bool command = static_cast<unsigned char>(in[0]) & 0x80;
            const int got = len > 0 ? static_cast<unsigned char>(in[2]) : -1;
            in.erase(0, 2 + len);
            if (command && got == type) return true;
        }
        bool readable = false, writable = false;
        if (transport_wait(t, true, false, 10000, readable, writable) <= 0) return false;
        char buf[4096];
        ssize_t n = transport_recv(t, buf, sizeof buf);
        if (n == 0) return false;
        if (n > 0) in.append(buf, static_cast<size_t>(n));
    }
}

class Admission : public testing::Test {
protected:
    node daemon{"2:5020/1@fidonet", "Guard"};
};

TEST_F(Admission, OneAddressWithHundredsOfIdleConnectionsLeavesOthersServed)
{
    daemon.set_extra("maxservers 100\n");
    ASSERT_TRUE(daemon.start_listening({"-s"}));
    const int idle_threads = threads_of(daemon.pid());
    std::vector<raw_peer> crowd = idle_connections("127.0.0.2", daemon.port(), 600);
    // Each of the 600 is either held (greeted, then silent) or turned away at once.
    int busy = 0;
    for (raw_peer& p : crowd) busy += turned_away(p);
    EXPECT_EQ(busy, 500) << daemon.log();
    for (int i = 0; i < 5; ++i) {
        std::string why;
        EXPECT_TRUE(served_from("127.0.0.1", daemon.port(), why)) << i << ": " << why;
    }
    EXPECT_LE(threads_of(daemon.pid()), idle_threads + 100 + 10);
    EXPECT_EQ(daemon.log_count("refusing 127.0.0.2: no free session slot"), 1) << daemon.log();
    EXPECT_EQ(daemon.stop(SIGTERM).status, 0);
}

TEST_F(Admission, OneAddressHoldingTheTlsPortLeavesOthersServed)
{
    test_certificates certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    const int tls_port = free_port();
    daemon.set_extra("maxservers 100\ntls-iport 127.0.0.1:" + std::to_string(tls_port) + "\ntls-certificate " +
                     certs.localhost().certificate + "\ntls-key " + certs.localhost().key + "\n");
    ASSERT_TRUE(daemon.start_listening({"-s"}));
    ASSERT_TRUE(wait_until([&] { return port_listening(tls_port, daemon.pid()); }, 10s));
    const int idle_threads = threads_of(daemon.pid());
    // Silent: not even a ClientHello. 100 wait in their handshakes, 500 are closed.
    std::vector<raw_peer> crowd = idle_connections("127.0.0.2", tls_port, 600);
    auto closed = [&] {
        int n = 0;
        for (raw_peer& p : crowd) n += closed_now(p.fd());
        return n;
    };
    EXPECT_TRUE(wait_until([&] { return closed() >= 500; }, 60s)) << closed() << daemon.log();
    EXPECT_EQ(closed(), 500);
    EXPECT_LE(threads_of(daemon.pid()), idle_threads + 100 + 10);

    std::shared_ptr<const tls_contexts> contexts;
    outcome made = make_tls_contexts("", "", certs.ca(), contexts);
    ASSERT_TRUE(made) << made.text();
    for (int i = 0; i < 5; ++i) {
        raw_peer tcp;
        ASSERT_TRUE(tcp.connect_from("127.0.0.1", tls_port));
        std::unique_ptr<tls_connection> conn;
        outcome handshake = tls_connect(*contexts, tcp.fd(), tls_peer_check{"127.0.0.1", {}}, 10, conn);
        ASSERT_TRUE(handshake) << i << ": " << handshake.text() << daemon.log();
        transport t{tcp.fd(), conn.get()};
        // Each under an address of its own: the session before may still hold its flag.
        const std::string address = "2:5020/" + std::to_string(90 + i) + "@fidonet";
        EXPECT_TRUE(send_all(t, message_frame(M_NUL, "SYS tls caller") + message_frame(M_ADR, address) +
                                    message_frame(M_PWD, "-")));
        EXPECT_TRUE(read_command(t, M_OK)) << i << daemon.log();
    }
    tls_release_thread();
    EXPECT_EQ(daemon.log_count("refusing 127.0.0.2: no free session slot"), 1);
    EXPECT_EQ(daemon.stop(SIGTERM).status, 0);
}

// 64 addresses keep 5 idle connections each and reconnect as soon as one is closed.
class reconnecting_crowd {
public:
    reconnecting_crowd(int port, int addresses, int each) : port_(port) {
        for (int a = 0; a < addresses; ++a)
            for (int i = 0; i < each; ++i) {
                peers_.emplace_back();
                sources_.push_back("127.0.1." + std::to_string(a + 1));
                peers_.back().connect_from(sources_.back(), port_);
            }
        thread_ = std::thread([this] { run(); });
    }
    ~reconnecting_crowd() {
        stop_ = true;
        thread_.join();
    }
    int reconnects() const { return reconnects_; }

private:
    void run() {
        std::vector<pollfd> fds(peers_.size());
        while (!stop_) {
            for (size_t i = 0; i < peers_.size(); ++i) fds[i] = {peers_[i].fd(), POLLIN, 0};
            if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
            for (size_t i = 0; i < peers_.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[4096];
                ssize_t n = ::recv(peers_[i].fd(), buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0 || (n < 0 && errno == EAGAIN)) continue;  // the banner: stay silent
                peers_[i].connect_from(sources_[i], port_);
                ++reconnects_;
            }
        }
    }
    int port_;
    std::vector<raw_peer> peers_;
    std::vector<std::string> sources_;
    std::atomic<bool> stop_{false};
    std::atomic<int> reconnects_{0};
    std::thread thread_;
};

TEST_F(Admission, ManyAddressesReconnectingLeaveACallerServedEveryTime)
{
    ASSERT_TRUE(daemon.start_listening({"-s"}));  // maxservers 100
    const int idle_threads = threads_of(daemon.pid());
    reconnecting_crowd crowd(daemon.port(), 64, 5);
    ASSERT_TRUE(wait_until([&] { return crowd.reconnects() > 100; }, 60s)) << daemon.log();
    double worst = 0;
    for (int i = 0; i < 10; ++i) {
        const auto start = steady::now();
        std::string why;
        EXPECT_TRUE(served_from("127.0.0.1", daemon.port(), why)) << i << ": " << why;
        worst = std::max(worst, std::chrono::duration<double>(steady::now() - start).count());
    }
    std::printf("[ figures  ] 64 addresses x 5 reconnecting: caller served 10 times, worst %.3f s, %d reconnects\n",
                worst, crowd.reconnects());
    // The slots, the sessions ended to make room that may still finish, the caller.
    EXPECT_LE(threads_of(daemon.pid()), idle_threads + 100 + 8 + 2);
    EXPECT_EQ(daemon.stop(SIGTERM).status, 0);
}

// A login with a wrong password for a protected address.
bool failed_login(const std::string& source, int port)
{
    raw_peer peer;
    std::string word, why, error;
    if (!peer.connect_from(source, port) || !read_opening(peer, word, why, 10s)) return false;
    peer.send_message(M_ADR, protected_address);
    peer.send_message(M_PWD, "wrong");
    return peer.read_until(M_ERR, error, 10s) && error == "Bad password" && peer.closed_by_peer();
}

// True when a connection from `source` is closed before any byte came.
bool refused_without_a_byte(const std::string& source, int port)
{
    raw_peer peer;
    if (!peer.connect_from(source, port)) return false;
    pollfd p{peer.fd(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    char c;
    return ::recv(peer.fd(), &c, 1, 0) == 0;
}

TEST_F(Admission, AnAddressThatKeepsFailingIsRefusedForItsPenaltyThenServed)
{
    daemon.add_extra("login-penalty 3 4s\nnode " + std::string(protected_address) + " - secret\n");
    ASSERT_TRUE(daemon.start_listening({"-s"}));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(failed_login("127.0.0.3", daemon.port())) << i << daemon.log();
    ASSERT_TRUE(daemon.wait_log("127.0.0.3 failed to log in 3 times, refused for 4 s")) << daemon.log();
    const auto penalised = steady::now();

    EXPECT_TRUE(refused_without_a_byte("127.0.0.3", daemon.port())) << daemon.log();
    std::string why;
    EXPECT_TRUE(served_from("127.0.0.1", daemon.port(), why)) << why;
    EXPECT_TRUE(refused_without_a_byte("127.0.0.3", daemon.port()));
    EXPECT_EQ(daemon.log_count("refusing 127.0.0.3: too many failed logins"), 1) << daemon.log();

    // Served again once the penalty is over (and not before).
    bool again = false;
    while (!again && steady::now() - penalised < 60s) {
        std::this_thread::sleep_for(200ms);
        again = served_from("127.0.0.3", daemon.port(), why);
    }
    EXPECT_TRUE(again) << why << daemon.log();
    EXPECT_GE(steady::now() - penalised, 3s);
    EXPECT_EQ(daemon.stop(SIGTERM).status, 0);
}

TEST_F(Admission, TheLoginDeadlineEndsATricklingCallerNotALoggedInSession)
{
    daemon.add_extra("login-timeout 3\ntimeout 60\n");
    ASSERT_TRUE(daemon.start_listening({"-s"}));
    raw_peer logged_in;
    ASSERT_TRUE(logged_in.connect_from("127.0.0.1", daemon.port()));
    ASSERT_TRUE(logged_in.login(caller_address));

    // One byte of an endless M_NUL a second: never a whole message.
    raw_peer trickle;
    ASSERT_TRUE(trickle.connect_from("127.0.0.4", daemon.port()));
    const std::string frame = message_frame(M_NUL, std::string(200, 'x'));
    bool closed = false;
    for (size_t i = 0; i < frame.size() && !closed; ++i) {
        if (!trickle.send_bytes(frame.substr(i, 1))) break;
        closed = trickle.closed_by_peer(1s);
    }
    EXPECT_TRUE(closed || trickle.closed_by_peer(10s)) << daemon.log();
    EXPECT_TRUE(daemon.wait_log("login timeout: no login 3 s after the accept")) << daemon.log();

    // Silent for longer than the login deadline, then a normal end.
    EXPECT_TRUE(logged_in.finish_empty_batch()) << daemon.log();
    EXPECT_TRUE(daemon.wait_log("done (from 2:5020/9@fidonet, OK")) << daemon.log();
    EXPECT_EQ(daemon.log_count("login timeout"), 1);
    EXPECT_EQ(daemon.stop(SIGTERM).status, 0);
}

TEST_F(Admission, AFloodNeverEndsALoggedInSessionAndLeavesTheLogSmall)
{
    daemon.add_extra("maxservers 10\ntimeout 120\n");
    ASSERT_TRUE(daemon.start_listening({"-s"}));
    raw_peer logged_in;
    ASSERT_TRUE(logged_in.connect_from("127.0.0.1", daemon.port()));
    ASSERT_TRUE(logged_in.login(caller_address));
    const std::string before = daemon.log();
    const auto lines_before = std::count(before.begin(), before.end(), '\n');

    // 20 addresses, 100 connections each, in waves. Those with fewer waiting sessions
    // than the most crowded take their slots; the rest are refused.
    int refused = 0;
    for (int wave = 0; wave < 5; ++wave) {
        std::vector<raw_peer> flood;
        for (int a = 0; a < 20; ++a)
            for (int i = 0; i < 20; ++i) {
                flood.emplace_back();
                flood.back().connect_from("127.0.2." + std::to_string(a + 1), daemon.port());
            }
        for (raw_peer& p : flood) refused += turned_away(p);
    }
    EXPECT_GE(refused, 1000);
    EXPECT_TRUE(logged_in.finish_empty_batch()) << daemon.log();
    EXPECT_TRUE(daemon.wait_log("done (from 2:5020/9@fidonet, OK")) << daemon.log();

    const std::string after = daemon.log();
    const auto lines = std::count(after.begin(), after.end(), '\n') - lines_before;
    std::printf("[ figures  ] flood of 2000 connections from 20 addresses: %d refused, %ld log lines\n", refused,
                static_cast<long>(lines));
    EXPECT_LE(daemon.log_count("refusing 127.0.2."), 20);
    // The sessions that had a slot log as usual (about 30 lines each at loglevel 8);
    // the refusals add nothing per connection.
    EXPECT_LT(lines, (2000 - refused + 20) * 40);
    EXPECT_EQ(daemon.stop(SIGTERM).status, 0);
}

// Sessions that end each other to make room: one ended before its peer sent a byte,
// admitted into a full table, leaves no line at loglevel 2 (its address is named once
// in a "refusing" line instead); one admitted while slots were free logs as before, and
// so does one whose peer speaks.
TEST_F(Admission, SessionsEndedToMakeRoomBeforeTheySpokeLeaveNoLines)
{
    daemon.add_extra("maxservers 2\nloglevel 2\n");
    ASSERT_TRUE(daemon.start_listening({"-s"}));
    std::string word, why;
    // 127.0.0.2 takes both slots while they are free.
    std::vector<raw_peer> first = idle_connections("127.0.0.2", daemon.port(), 2);
    for (raw_peer& p : first) ASSERT_TRUE(read_opening(p, word, why, 10s)) << why;
    // Each newcomer ends the oldest waiting session of an address holding as many or
    // more: 127.0.0.2's two, then those of .3, .4 and .5, all silent.
    std::vector<raw_peer> crowd(4);
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(crowd[i].connect_from("127.0.0." + std::to_string(i + 3), daemon.port()));
        ASSERT_TRUE(read_opening(crowd[i], word, why, 10s)) << i << ": " << why;
    }
    // A caller that speaks: it ends .5's session and is served.
    ASSERT_TRUE(served_from("127.0.0.7", daemon.port(), why)) << why << daemon.log();
    ASSERT_TRUE(daemon.wait_log("done (from 2:5020/9@fidonet, OK")) << daemon.log();
    EXPECT_EQ(daemon.stop(SIGTERM).status, 0);

    EXPECT_EQ(daemon.log_count("incoming session with 127.0.0.2"), 2) << daemon.log();
    EXPECT_EQ(daemon.log_count("done (?, failed"), 3) << "127.0.0.2's two, and .6 at the stop";
    for (const char* silent : {"127.0.0.3", "127.0.0.4", "127.0.0.5"})
        EXPECT_EQ(daemon.log_count(std::string("incoming session with ") + silent), 0) << silent << daemon.log();
    // Still running at the stop: its lines come at its end.
    EXPECT_EQ(daemon.log_count("incoming session with 127.0.0.6"), 1) << daemon.log();
    EXPECT_EQ(daemon.log_count("incoming session with 127.0.0.7"), 1) << daemon.log();
    EXPECT_EQ(daemon.log_count("connection closed by foreign host"), 0) << daemon.log();
    for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
        EXPECT_EQ(daemon.log_count(std::string("refusing ") + address + ": no free session slot"), 1)
            << address << daemon.log();
}

}  // namespace
}  // namespace vornd::e2e
