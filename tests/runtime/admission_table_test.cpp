// SPDX-License-Identifier: GPL-2.0-or-later
// The slots of incoming sessions: a free slot admits; a full table takes the slot of
// the oldest waiting session of the address holding the most, only when it holds more
// than the newcomer's; logged-in sessions are never taken; the shut-down socket tells
// the evicted session. And the penalties of addresses whose logins keep failing.
#include "runtime/admission_table.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <cstring>

#include <memory>
#include <vector>

#include "runtime/admission_counters.h"
#include "runtime/login_penalty.h"

namespace vornd {
namespace {

using namespace std::chrono_literals;

peer_key key_of(unsigned char last, unsigned char net = 10)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    const unsigned char bytes[4] = {net, 0, 0, last};
    std::memcpy(&in.sin_addr, bytes, 4);
    return peer_key_of(reinterpret_cast<const sockaddr*>(&in), sizeof in);
}

// A connected socket pair: the table holds one end, the test watches the other.
struct connection {
    int ours = -1, theirs = -1;
    connection() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            ours = fds[0];
            theirs = fds[1];
        }
    }
    ~connection() {
        ::close(ours);
        ::close(theirs);
    }
    // True when `ours` was shut down: the other end reads the end of the stream.
    bool shut_down() const {
        pollfd p{theirs, POLLIN, 0};
        char c;
        return ::poll(&p, 1, 0) == 1 && ::recv(theirs, &c, 1, MSG_DONTWAIT) == 0;
    }
};

// Holds the tickets a test took and gives their slots back at its end.
struct table_user {
    std::vector<std::shared_ptr<admission_ticket>> tickets;
    std::vector<std::unique_ptr<connection>> connections;
    ~table_user() {
        for (auto& t : tickets) admission_release(*t);
        EXPECT_EQ(admission_occupancy_now().waiting, 0);
        EXPECT_EQ(admission_occupancy_now().logged_in, 0);
    }
    admission_result take(const peer_key& key, int slots) {
        connections.push_back(std::make_unique<connection>());
        admission_result r = admission_take_slot(key, connections.back()->ours, slots,
                                                 admission_clock::now(), 60s);
        if (r.ticket) tickets.push_back(r.ticket);
        return r;
    }
};

TEST(AdmissionTable, KeysCountIpv4AloneAndIpv6ByItsNetwork)
{
    sockaddr_in6 a{}, b{}, mapped{};
    a.sin6_family = b.sin6_family = mapped.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8:1:2::1", &a.sin6_addr);
    inet_pton(AF_INET6, "2001:db8:1:2:ffff::9", &b.sin6_addr);
    inet_pton(AF_INET6, "::ffff:10.0.0.7", &mapped.sin6_addr);
    auto key6 = [](const sockaddr_in6& s) { return peer_key_of(reinterpret_cast<const sockaddr*>(&s), sizeof s); };
    EXPECT_EQ(key6(a), key6(b)) << "one site's /64 is one address";
    EXPECT_EQ(key6(mapped), key_of(7));
    EXPECT_NE(key_of(7), key_of(8));
}

TEST(AdmissionTable, FullTableTakesTheOldestOfTheMostCrowdedAddressOnly)
{
    table_user u;
    const peer_key crowd = key_of(1), other = key_of(2), newcomer = key_of(3);
    const auto before = admission_counters_snapshot();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(u.take(crowd, 4).verdict, admission_verdict::admitted);
    ASSERT_EQ(u.take(other, 4).verdict, admission_verdict::admitted);

    // Full: the newcomer holds none, the crowd three, so the crowd's oldest goes.
    ASSERT_EQ(u.take(newcomer, 4).verdict, admission_verdict::admitted_evicting);
    EXPECT_TRUE(u.connections[0]->shut_down());
    EXPECT_FALSE(u.connections[1]->shut_down());
    EXPECT_TRUE(admission_evicted(*u.tickets[0]));
    EXPECT_EQ(admission_sessions_leaving(), 1);
    EXPECT_EQ(admission_counters_snapshot().evicted, before.evicted + 1);

    // Crowd 2, other 1, newcomer 1: a second newcomer of the same address takes from
    // the crowd (2 > 1); a third finds nobody with more than its own two.
    ASSERT_EQ(u.take(newcomer, 4).verdict, admission_verdict::admitted_evicting);
    EXPECT_TRUE(u.connections[1]->shut_down());
    EXPECT_EQ(u.take(newcomer, 4).verdict, admission_verdict::no_room);
    // Now the newcomer's address holds the most (2 against 1): its oldest goes.
    ASSERT_EQ(u.take(other, 4).verdict, admission_verdict::admitted_evicting);
    EXPECT_TRUE(u.connections[4]->shut_down());
    EXPECT_FALSE(u.connections[5]->shut_down());
    const admission_occupancy now = admission_occupancy_now();
    EXPECT_EQ(now.waiting, 4);
    EXPECT_EQ(now.leaving, 3);
    EXPECT_EQ(now.addresses, 3);
}

TEST(AdmissionTable, LoggedInSessionsAreNeverTakenAndFreeTheirSlotAtTheEnd)
{
    table_user u;
    const peer_key crowd = key_of(11), newcomer = key_of(12);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(u.take(crowd, 3).ticket);
    for (auto& t : u.tickets) ASSERT_TRUE(admission_logged_in(*t));
    EXPECT_EQ(u.take(newcomer, 3).verdict, admission_verdict::no_room);
    for (auto& c : u.connections) EXPECT_FALSE(c->shut_down());

    admission_release(*u.tickets[0]);
    EXPECT_EQ(u.take(newcomer, 3).verdict, admission_verdict::admitted);
}

TEST(AdmissionTable, AnEvictedSessionCannotLogInAfterwards)
{
    table_user u;
    ASSERT_TRUE(u.take(key_of(21), 1).ticket);
    ASSERT_TRUE(u.take(key_of(21), 2).ticket);
    ASSERT_EQ(u.take(key_of(22), 2).verdict, admission_verdict::admitted_evicting);
    EXPECT_FALSE(admission_logged_in(*u.tickets[0]));
    EXPECT_TRUE(admission_logged_in(*u.tickets[1]));
    admission_release(*u.tickets[0]);
    EXPECT_EQ(admission_sessions_leaving(), 0);
}

TEST(AdmissionTable, NoSlotsTurnsEveryoneAway)
{
    table_user u;
    EXPECT_EQ(u.take(key_of(31), 0).verdict, admission_verdict::no_room);
}

// The penalty of one address after `failures` at the given seconds from a start.
struct penalty_case {
    const char* what;
    std::vector<int> failures_at;  // seconds
    int query_at;                  // seconds
    bool refused;
    int last_penalty;              // what the last failure gave
};

TEST(LoginPenalty, FailuresWithinTenMinutesBeginPenaltiesThatDoubleUpToAnHour)
{
    const login_penalty_rule rule{3, 60};
    const std::vector<penalty_case> cases = {
        {"two failures are not enough", {0, 1}, 2, false, 0},
        {"the third begins the first penalty", {0, 1, 2}, 3, true, 60},
        {"the penalty ends", {0, 1, 2}, 63, false, 60},
        {"failures spread over more than ten minutes", {0, 400, 800}, 801, false, 0},
        {"the next three double it", {0, 1, 2, 70, 71, 72}, 72 + 119, true, 120},
        {"doubled again", {0, 1, 2, 70, 71, 72, 200, 201, 202}, 202 + 239, true, 240},
        {"forgiven after an hour without failures", {0, 1, 2, 4000, 4001, 4002}, 4003, true, 60},
    };
    unsigned char address = 40;
    for (const penalty_case& c : cases) {
        const peer_key key = key_of(++address, 11);
        const auto start = admission_clock::now();
        int last = 0;
        for (int at : c.failures_at) last = login_penalty_record_failure(key, rule, start + std::chrono::seconds(at));
        EXPECT_EQ(last, c.last_penalty) << c.what;
        EXPECT_EQ(login_penalty_active(key, start + std::chrono::seconds(c.query_at)), c.refused) << c.what;
    }
}

TEST(LoginPenalty, TheLongestPenaltyIsAnHour)
{
    const login_penalty_rule rule{1, 1000};
    const peer_key key = key_of(1, 12);
    auto at = admission_clock::now();
    std::vector<int> given;
    for (int i = 0; i < 4; ++i) {
        given.push_back(login_penalty_record_failure(key, rule, at));
        at += 30min;  // within the hour that forgives
    }
    EXPECT_EQ(given, (std::vector<int>{1000, 2000, 3600, 3600}));
}

TEST(LoginPenalty, OffRecordsNothingButCountsTheFailure)
{
    const auto before = admission_counters_snapshot();
    const peer_key key = key_of(2, 12);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(login_penalty_record_failure(key, {0, 60}, admission_clock::now()), 0);
    EXPECT_FALSE(login_penalty_active(key, admission_clock::now()));
    EXPECT_EQ(admission_counters_snapshot().failed_logins, before.failed_logins + 20);
}

TEST(LoginPenalty, ManyAddressesDoNotGrowTheTableWithoutBound)
{
    const login_penalty_rule rule{1, 600};
    const auto now = admission_clock::now();
    const peer_key first = key_of(1, 13);
    login_penalty_record_failure(first, rule, now);
    for (int i = 0; i < login_penalty_addresses + 500; ++i) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(0x0E000000u + static_cast<unsigned>(i));
        login_penalty_record_failure(peer_key_of(reinterpret_cast<const sockaddr*>(&in), sizeof in), {5, 60},
                                     now + 1s);
    }
    EXPECT_LE(login_penalty_addresses_held(), login_penalty_addresses);
    EXPECT_TRUE(login_penalty_active(first, now + 2s)) << "a refused address is forgotten last";
}

}  // namespace
}  // namespace vornd
