// SPDX-License-Identifier: GPL-2.0-or-later
// A caller that sends what no well-behaved mailer would: the daemon ends that
// session and goes on serving everyone else.
#include <gtest/gtest.h>

#include <cctype>

#include "support/daemon_fixture.h"

namespace vornd::e2e {
namespace {

struct bad_input {
    const char* name;
    std::string bytes;
};

std::string header(unsigned value)
{
    return std::string{static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
}

const std::vector<bad_input> bad_inputs = {
    {"no frame at all", "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n"},
    {"message frame of length 0", header(0x8000)},
    {"data frame of length 0 before login", header(0x0000)},
    {"message type 11", message_frame(11, "unknown")},
    {"message type 255", message_frame(255, "unknown")},
    {"message cut in the middle", header(0x8000 | 40) + std::string(1, M_NUL) + "SYS cut"},
    {"data before login", header(0x0010) + std::string(16, 'x')},
    {"header alone", header(0x8000 | 0x7FFF)},
};

class BadInput : public testing::Test {
protected:
    node daemon{"2:5020/1@fidonet", "Sturdy"};

    void SetUp() override { ASSERT_TRUE(daemon.start_listening({"-s"})); }

    // A well-behaved caller still gets the opening of a session.
    bool still_serving() {
        raw_peer peer;
        if (!peer.connect(daemon.port())) return false;
        frame f;
        while (peer.read_frame(f, 10s))
            if (f.command && f.type == M_NUL && f.data == "SYS Sturdy") return true;
        return false;
    }
};

class EachBadInput : public BadInput, public testing::WithParamInterface<bad_input> {};

TEST_P(EachBadInput, EndsOnlyItsOwnSession)
{
    const bad_input& input = GetParam();
    for (int round = 0; round < 2; ++round) {
        raw_peer peer;
        ASSERT_TRUE(peer.connect(daemon.port()));
        ASSERT_TRUE(peer.send_bytes(input.bytes));
        // Either the daemon ends the session or it waits for more; then the peer goes.
        peer.closed_by_peer(2s);
        peer.close();
        ASSERT_TRUE(daemon.running()) << daemon.log();
        EXPECT_TRUE(still_serving()) << daemon.log();
    }
    exit_result r = daemon.stop(SIGTERM);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.timed_out);
}

INSTANTIATE_TEST_SUITE_P(Inputs, EachBadInput, testing::ValuesIn(bad_inputs),
                         [](const testing::TestParamInfo<bad_input>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

TEST_F(BadInput, SilentCallerTimesOutWhileOthersAreServed)
{
    raw_peer silent;
    ASSERT_TRUE(silent.connect(daemon.port()));
    EXPECT_TRUE(still_serving());
    // The configured inactivity time-out is 5 seconds.
    EXPECT_TRUE(silent.closed_by_peer(20s)) << daemon.log();
    EXPECT_TRUE(still_serving());
    EXPECT_EQ(daemon.stop(SIGTERM).status, 0);
}

TEST_F(BadInput, CallerThatVanishesMidSession)
{
    // From another address than the caller that checks the daemon afterwards: the
    // vanishing callers fail their logins, and enough failures refuse an address.
    for (int i = 0; i < 20; ++i) {
        raw_peer peer;
        ASSERT_TRUE(peer.connect_from("127.0.0.5", daemon.port()));
        peer.send_message(M_NUL, "SYS vanishing");
        // A reset instead of an orderly close.
        linger l{1, 0};
        ::setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        peer.close();
    }
    EXPECT_TRUE(still_serving()) << daemon.log();
    EXPECT_FALSE(daemon.log_has("servmgr accept()")) << daemon.log();
    EXPECT_EQ(daemon.stop(SIGTERM).status, 0);
}

}  // namespace
}  // namespace vornd::e2e
