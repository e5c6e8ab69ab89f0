// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/ratelimit.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "config/config_set.h"
#include "support/loopback.h"
#include "protocol/session.h"

namespace vornd {
namespace {

TEST(FileRate, FromRulesAndSessionRates)
{
    const std::vector<rate_rule> none;
    const std::vector<rate_rule> all_4k = {{addr_all, 4096, "*"}};
    const std::vector<rate_rule> all_half = {{addr_all, -50, "*"}};
    const std::vector<rate_rule> pkt_8k = {{addr_all, 8192, "*.pkt"}};
    const std::vector<rate_rule> secure_1k = {{addr_secure, 1024, "*"}};
    const std::vector<rate_rule> free_first = {{addr_all, 0, "*.PKT"}, {addr_all, 2048, "*"}};
    const int unprotected = addr_listed | addr_unsecure;
    const int protected_ = addr_listed | addr_secure;
    struct {
        const std::vector<rate_rule>* rules;
        int kinds;
        const char* name;
        long session_rate;
        int session_percent;
        long expected;
    } cases[] = {
        {&none, unprotected, "a.pkt", 10240, 0, 10240},     // -bw 10k alone
        {&none, unprotected, "a.pkt", 0, 0, 0},             // nothing: unlimited
        {&all_4k, unprotected, "a.zip", 0, 100, 4096},      // no -bw (100%), 4k rule
        {&all_4k, unprotected, "a.zip", 0, 0, 4096},
        {&all_half, unprotected, "a.zip", 0, 100, 0},       // 50% of no absolute rate
        {&all_half, unprotected, "a.zip", 10000, 0, 5000},  // 50% of an absolute rate
        {&pkt_8k, unprotected, "A.PKT", 0, 50, 4096},       // -bw 50%, 8k mask
        {&pkt_8k, unprotected, "a.zip", 0, 50, 0},          // unmatched, 100% of nothing
        {&pkt_8k, unprotected, "a.zip", 6000, 0, 6000},     // unmatched, 100% of A
        {&secure_1k, unprotected, "a", 0, 0, 0},            // secure rule, open session
        {&secure_1k, protected_, "a", 0, 0, 1024},
        {&free_first, protected_, "x.pkt", 9999, 0, 0},     // "-" wins over the session
        {&free_first, protected_, "x.zip", 9999, 0, 2048},
    };
    for (const auto& c : cases)
        EXPECT_EQ(file_rate(*c.rules, c.kinds, c.name, c.session_rate, c.session_percent), c.expected)
            << c.name << " A=" << c.session_rate << " P=" << c.session_percent;
}

TEST(FileRate, SetsTheRateAndRestartsTheMeasurement)
{
    config_set cfg;
    cfg.limit_rate = {{addr_secure, 3000, "*.pkt"}};
    session_state s;
    s.auth_state = auth_secure;
    rate_limiter l;
    l.last_sec = 100;
    l.last_usec = 5000;
    l.bytes = 777;
    test::log_capture log;
    rate_limit_file(l, s, "mail.pkt", cfg);
    EXPECT_EQ(l.current_rate, 3000);
    EXPECT_EQ(l.last_sec, 0);
    EXPECT_EQ(l.last_usec, 0);
    EXPECT_EQ(l.bytes, 777u);
    rate_limit_file(l, s, "file.zip", cfg);
    EXPECT_EQ(l.current_rate, 0);
    std::string text = log.text();
    EXPECT_NE(text.find("mail.pkt matches rate limit mask *.pkt"), std::string::npos);
    EXPECT_NE(text.find("rate limit for mail.pkt is 3000 cps"), std::string::npos);
    EXPECT_NE(text.find("rate for file.zip is unlimited"), std::string::npos);
}

TEST(RateCheck, MeasuresAveragesAndHoldsBack)
{
    rate_limiter l;
    l.current_rate = 1000;
    int64_t wait = 5000000;
    // The first check only starts the measurement.
    EXPECT_EQ(rate_limit_check_at(l, wait, 1000, 0), 0);
    EXPECT_EQ(wait, 5000000);
    // Within the same millisecond: the rate's worth of bytes may go, more may not.
    l.bytes = 1000;
    EXPECT_EQ(rate_limit_check_at(l, wait, 1000, 0), 0);
    l.bytes = 1001;
    EXPECT_EQ(rate_limit_check_at(l, wait, 1000, 0), 1);
    EXPECT_EQ(wait, 100000);
    // Twice the rate over one second: held back for about that second again.
    wait = 5000000;
    l.bytes = 2000;
    EXPECT_EQ(rate_limit_check_at(l, wait, 1001, 0), 1);
    EXPECT_DOUBLE_EQ(l.average, 2000);
    EXPECT_EQ(l.window_usec, 1000000);
    EXPECT_EQ(l.bytes, 0u);
    EXPECT_EQ(wait, 1000000 + 1000);
    // The delay never lengthens the wait.
    int64_t short_wait = 20000;
    l.bytes = 0;
    l.average = 0;
    l.window_usec = 0;
    l.bytes = 3000;
    EXPECT_EQ(rate_limit_check_at(l, short_wait, 1002, 0), 1);
    EXPECT_EQ(short_wait, 20000);
    // Quiet for a second: 1500 on average over two seconds, still held.
    EXPECT_EQ(rate_limit_check_at(l, wait, 1003, 0), 1);
    EXPECT_DOUBLE_EQ(l.average, 1500);
    // Quiet for two more: 750 over four seconds, so the direction goes.
    wait = 5000000;
    EXPECT_EQ(rate_limit_check_at(l, wait, 1005, 0), 0);
    EXPECT_EQ(wait, 5000000);
    // An unlimited direction is never held.
    rate_limiter open;
    open.bytes = 1u << 30;
    EXPECT_EQ(rate_limit_check_at(open, wait, 1, 0), 0);
}

TEST(RateCheck, FullWindowAveragesOverTenSeconds)
{
    rate_limiter l;
    l.current_rate = 100;
    int64_t wait = 1000000;
    rate_limit_check_at(l, wait, 10, 0);
    l.bytes = 1000;  // 100 per second over ten seconds
    EXPECT_EQ(rate_limit_check_at(l, wait, 20, 0), 0);
    EXPECT_EQ(l.window_usec, rate_window_max_usec);
    EXPECT_DOUBLE_EQ(l.average, 100);
    l.bytes = 1100;  // one second at 1100: (1 * 1100 + 9 * 100) / 10 = 200
    EXPECT_EQ(rate_limit_check_at(l, wait, 21, 0), 1);
    EXPECT_DOUBLE_EQ(l.average, 200);
    l.bytes = 50 * 12;  // a gap longer than the window: the average is the last rate
    EXPECT_EQ(rate_limit_check_at(l, wait, 33, 0), 0);
    EXPECT_DOUBLE_EQ(l.average, 50);
}

TEST(RateCheck, ClockSteppingBackRestartsTheMeasurement)
{
    rate_limiter l;
    l.current_rate = 1000;
    int64_t wait = 1000000;
    rate_limit_check_at(l, wait, 5000, 0);
    l.bytes = 100000;
    test::log_capture log;
    EXPECT_EQ(rate_limit_check_at(l, wait, 4000, 0), 0);
    EXPECT_EQ(l.last_sec, 4000);
    EXPECT_DOUBLE_EQ(l.average, 0);
    EXPECT_EQ(wait, 1000000);
    std::string text = log.text();
    size_t first = text.find("System time steps back, reset rate-limiting");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("System time steps back", first + 1), std::string::npos);
}

// A miniature of the session loop over a real TCP connection: the limited direction is
// left out of the wait while it is over its rate, and nothing ever blocks in a call.
struct pump_result {
    double seconds = 0;
    size_t moved = 0;
    size_t largest_call = 0;
};

pump_result pump(int fd, bool sending, rate_limiter& limiter, size_t total)
{
    pump_result r;
    std::vector<char> buffer(8192, 'r');
    auto start = std::chrono::steady_clock::now();
    while (r.moved < total) {
        int64_t wait = 5000000;
        bool held = rate_limit_check(limiter, wait) != 0;
        if (held) {
            pollfd none{-1, 0, 0};
            ::poll(&none, 0, static_cast<int>((wait + 999) / 1000));
            continue;
        }
        pollfd p{fd, static_cast<short>(sending ? POLLOUT : POLLIN), 0};
        if (::poll(&p, 1, static_cast<int>(wait / 1000)) <= 0) continue;
        size_t n = std::min(buffer.size(), total - r.moved);
        ssize_t rc = sending ? ::send(fd, buffer.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT)
                             : ::recv(fd, buffer.data(), n, MSG_DONTWAIT);
        if (rc <= 0) continue;
        rate_limit_count(limiter, static_cast<long>(rc));
        r.moved += static_cast<size_t>(rc);
        r.largest_call = std::max(r.largest_call, static_cast<size_t>(rc));
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
}

TEST(RateLoop, SendingIsHeldToTheRate)
{
    test::socket_pair pair;
    ASSERT_TRUE(test::make_tcp_pair(pair));
    rate_limiter l;
    l.current_rate = 200000;
    const size_t total = 600000;
    // The peer drains as fast as it can.
    std::thread drain([&] {
        std::vector<char> b(65536);
        size_t got = 0;
        while (got < total) {
            ssize_t rc = ::recv(pair.b, b.data(), b.size(), 0);
            if (rc <= 0) break;
            got += static_cast<size_t>(rc);
        }
    });
    pump_result r = pump(pair.a, true, l, total);
    drain.join();
    // Beyond the first second's allowance and the last call, the bytes went at no
    // more than the rate.
    double least = static_cast<double>(total - size_t(l.current_rate) - r.largest_call) /
                   static_cast<double>(l.current_rate);
    EXPECT_GE(r.seconds, least);
}

TEST(RateLoop, ReceivingIsHeldToTheRate)
{
    test::socket_pair pair;
    ASSERT_TRUE(test::make_tcp_pair(pair));
    rate_limiter l;
    l.current_rate = 150000;
    const size_t total = 450000;
    std::thread flood([&] {
        std::vector<char> b(total, 'f');
        size_t sent = 0;
        while (sent < total) {
            ssize_t rc = ::send(pair.b, b.data() + sent, total - sent, MSG_NOSIGNAL);
            if (rc <= 0) break;
            sent += static_cast<size_t>(rc);
        }
    });
    pump_result r = pump(pair.a, false, l, total);
    flood.join();
    double least = static_cast<double>(total - size_t(l.current_rate) - r.largest_call) /
                   static_cast<double>(l.current_rate);
    EXPECT_GE(r.seconds, least);
}

}  // namespace
}  // namespace vornd

#include "protocol/handshake_fixture.h"

namespace vornd {
namespace {

class SessionRates : public test::login_test {};

// The default entry's rates apply only where no listed node gave any: a listed node
// without -bw stands for 100 percent, which leaves its files unlimited.
TEST_F(SessionRates, DefaultEntryOnlyForUnlistedPeers)
{
    load("defnode - -bw 2k\nnode 2:5020/1 -\n");
    start();
    ASSERT_EQ(feed(M_ADR, " 2:5020/1@fidonet"), 1);
    EXPECT_EQ(s.send_limit.session_rate, 0);
    EXPECT_EQ(s.send_limit.session_percent, 100);
    EXPECT_EQ(file_rate({}, addr_listed, "any", s.send_limit.session_rate,
                        s.send_limit.session_percent),
              0);

    restart();
    ASSERT_EQ(feed(M_ADR, " 2:5020/7@fidonet"), 1);
    EXPECT_EQ(s.send_limit.session_rate, 2048);
    EXPECT_EQ(s.recv_limit.session_rate, 2048);
}

}  // namespace
}  // namespace vornd
