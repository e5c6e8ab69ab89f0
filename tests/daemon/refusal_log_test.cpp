// SPDX-License-Identifier: GPL-2.0-or-later
// The log of refusals under a flood: one line when an address's refusing begins, a
// summary a minute while refusals go on, nothing per refusal.
#include "daemon/refusal_log.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

#include "support/log_capture.h"

namespace vornd {
namespace {

using namespace std::chrono_literals;

peer_key key_of(unsigned n)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(0x0A000000u + n);
    return peer_key_of(reinterpret_cast<const sockaddr*>(&in), sizeof in);
}

int count_of(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(RefusalLog, OneLineAnAddressAndOneSummaryAMinute)
{
    test::log_capture capture;
    refusal_log log;
    auto now = admission_clock::now();
    for (int i = 0; i < 1000; ++i) log.refused(key_of(i % 3), "10.0.0." + std::to_string(i % 3), "no room", now + i * 1ms);
    // Refused again within a minute of its last refusal: no new line.
    log.refused(key_of(0), "10.0.0.0", "no room", now + 40s);
    EXPECT_EQ(log.next_tick(), now + 1min);
    log.tick(now + 59s);
    log.tick(now + 61s);
    log.tick(now + 62s);  // nothing more to sum up
    EXPECT_EQ(log.next_tick(), admission_clock::time_point::max());
    // 50 s after its last refusal: still no line; an address quiet for a minute: a
    // new one.
    log.refused(key_of(0), "10.0.0.0", "no room", now + 90s);
    log.refused(key_of(1), "10.0.0.1", "failed logins", now + 100s);
    log.tick(now + 300s);
    const std::string text = capture.text();
    EXPECT_EQ(count_of(text, "refusing 10.0.0.0: no room"), 1) << text;
    EXPECT_EQ(count_of(text, "refusing 10.0.0.2: no room"), 1) << text;
    EXPECT_EQ(count_of(text, "refusing 10.0.0.1: failed logins"), 1) << text;
    EXPECT_EQ(count_of(text, "refusing 10.0.0.1: no room"), 1) << text;
    EXPECT_EQ(count_of(text, "admission: refused 1001 connections from 3 addresses in the last minute"), 1) << text;
    EXPECT_EQ(count_of(text, "admission: refused 2 connections from 2 addresses in the last minute"), 1) << text;
    EXPECT_EQ(count_of(text, "admission: refused"), 2) << text;
}

TEST(RefusalLog, BeyondItsAddressesRefusalsAreCountedWithoutLines)
{
    test::log_capture capture;
    refusal_log log;
    const auto now = admission_clock::now();
    const int many = refusal_log_addresses + 100;
    for (int i = 0; i < many; ++i) log.refused(key_of(static_cast<unsigned>(i)), "x", "no room", now);
    log.tick(now + 1min);
    const std::string text = capture.text();
    EXPECT_EQ(count_of(text, "refusing x: no room"), refusal_log_addresses);
    EXPECT_NE(text.find("admission: refused " + std::to_string(many) + " connections from " + std::to_string(many) +
                        " addresses"),
              std::string::npos);
}

}  // namespace
}  // namespace vornd
