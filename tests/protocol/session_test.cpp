// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/session.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/time.h>

#include <thread>

#include "support/log_capture.h"
#include "config/config_set.h"
#include "config/nodes.h"
#include "support/loopback.h"
#include "runtime/threads.h"
#include "protocol/frames.h"
#include "protocol/session_loop.h"

namespace vornd {
namespace {

using test::message_frame;

// Plays the remote side of a session over real socket pairs and checks what goes over the wire,
// the session state and the log. The loop tests build the state by hand as if login were over, run
// session_loop on the test's own thread and act as peer on pair.b, from a second thread where the
// order of the bytes matters. The run_session tests start one level higher and judge by the log,
// together with what the peer reads or what is left unread in the socket.
const std::string eob_frame = message_frame(M_EOB, "");

void set_receive_timeout(int fd, int ms)
{
    // 300 ms becomes 0 s and 300000 us, 5000 ms becomes 5 s and 0 us. Zero would mean no limit at
    // all, so a caller must pass at least 1.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Everything the peer end can read now, waiting at most `ms` for the first byte.
std::string read_available(int fd, int ms)
{
    // The limit stays on the socket after the return and governs later reads of the same
    // descriptor.
    set_receive_timeout(fd, ms);
    std::string out;
    char buf[4096];
    for (;;) {
        // Only the first recv may wait. Once something has arrived the rest is taken without
        // blocking, so bytes that come after a gap are left for the next call.
        ssize_t n = ::recv(fd, buf, sizeof buf, out.empty() ? 0 : MSG_DONTWAIT);
        // End of stream, an expired wait and an error all end the loop alike, so an empty result
        // means only that nothing came.
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

class SessionLoopTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(test::make_local_pair(pair));
        // Bounds the peer end's reads, so a session that stays silent makes a test fail instead of
        // hang.
        set_receive_timeout(pair.b, 5000);
        cfg.timeout = 5;
        session_init(s, pair.a, nullptr, cfg);
        // As after a completed login with a 1.1 peer.
        s.auth_state = auth_secure;
        s.remote_major = 1;
        s.remote_minor = 1;
    }

    test::socket_pair pair;
    config_set cfg;
    session_state s;
};

TEST_F(SessionLoopTest, TimesOutWithoutEvents)
{
    test::log_capture log;
    cfg.timeout = 1;
    s.auth_state = auth_none;  // nothing to send either
    session_loop(s, cfg);
    EXPECT_TRUE(s.io_error);
    EXPECT_NE(log.text().find("timeout!"), std::string::npos);
}

TEST_F(SessionLoopTest, EmptyBatchEndsTheSession)
{
    test::log_capture log;
    // The peer's frame waits in the socket buffer before the loop starts, so this test needs no
    // second thread.
    ASSERT_TRUE(test::write_all(pair.b, eob_frame));
    session_loop(s, cfg);
    EXPECT_FALSE(s.io_error);
    EXPECT_TRUE(s.our_eob_sent);
    EXPECT_TRUE(s.peer_eob_received);
    EXPECT_EQ(test::read_exact(pair.b, eob_frame.size()), eob_frame);
    // The two messages are the M_EOB sent and the M_EOB received; a batch with no more than these
    // ends a 1.1 session.
    EXPECT_NE(log.text().find("there were 2 msgs in this batch"), std::string::npos);
}

TEST_F(SessionLoopTest, BusyBatchIsFollowedByAnEmptyOne)
{
    s.messages_in_batch = 4;  // as if files had gone both ways
    std::string seen;
    std::thread peer([&] {
        // Each read comes before the answering write, so the second one succeeds only if the loop
        // opens another batch after the first pair of M_EOBs.
        seen = test::read_exact(pair.b, eob_frame.size());
        test::write_all(pair.b, eob_frame);
        seen += test::read_exact(pair.b, eob_frame.size());
        test::write_all(pair.b, eob_frame);
    });
    session_loop(s, cfg);
    peer.join();
    EXPECT_FALSE(s.io_error);
    EXPECT_EQ(seen, eob_frame + eob_frame);
    // The count starts again with the second batch. Without that, the initial 4 and the four
    // M_EOBs of both batches would give 8.
    EXPECT_EQ(s.messages_in_batch, 2);
}

TEST_F(SessionLoopTest, VersionOnePeerEndsAfterTheFirstBatch)
{
    // The same four messages as in the test above, but for a 1.0 peer they must not lead to a
    // second batch.
    s.remote_minor = 0;
    s.messages_in_batch = 4;
    ASSERT_TRUE(test::write_all(pair.b, eob_frame));
    session_loop(s, cfg);
    EXPECT_FALSE(s.io_error);
    // Reads whatever is there rather than a fixed length, so a second M_EOB would show up as extra
    // bytes.
    EXPECT_EQ(read_available(pair.b, 200), eob_frame);
}

TEST_F(SessionLoopTest, VersionOnePeerWithRequestsGetsEobAfterItsOwn)
{
    s.remote_minor = 0;
    // One pending request of the peer is what makes the loop hold back its own M_EOB.
    s.remote_freq_count = 1;
    std::string early, late;
    std::thread peer([&] {
        // 300 ms of silence shows that the M_EOB is held back; it is well below the 5 s session
        // timeout, so the loop is still running when the peer writes.
        early = read_available(pair.b, 300);
        test::write_all(pair.b, eob_frame);
        late = read_available(pair.b, 5000);
    });
    session_loop(s, cfg);
    // The M_EOB queued as the batch ended leaves with the closing flush.
    while (!s.message_queue.empty() || s.out_count != 0)
        if (send_step(s, cfg) == 0) break;
    peer.join();
    EXPECT_EQ(early, "");
    EXPECT_EQ(late, eob_frame);
    EXPECT_FALSE(s.io_error);
}

TEST_F(SessionLoopTest, NoEobBeforeLogin)
{
    test::log_capture log;
    cfg.timeout = 1;
    s.auth_state = auth_none;
    // Before login the peer's M_EOB must neither be answered nor end the session, which leaves the
    // timeout as the only way out.
    ASSERT_TRUE(test::write_all(pair.b, eob_frame));
    session_loop(s, cfg);
    EXPECT_TRUE(s.io_error);
    EXPECT_FALSE(s.our_eob_sent);
    EXPECT_NE(log.text().find("timeout!"), std::string::npos);
}

// Frames read back from the wire, as (type, text) of each message frame.
std::vector<std::pair<int, std::string>> split_messages(const std::string& bytes)
{
    std::vector<std::pair<int, std::string>> out;
    size_t at = 0;
    while (at + 2 <= bytes.size()) {
        // The header is two bytes, high byte first: the top bit marks a message and the other 15
        // give the length, so 80 01 is a message of length 1. The casts keep bytes from 0x80 up
        // from being sign-extended.
        unsigned h = (static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]);
        size_t len = h & 0x7FFF;
        // A frame cut off at the end of the input is dropped, not returned in part.
        if (at + 2 + len > bytes.size()) break;
        if ((h & 0x8000) && len > 0)
            out.emplace_back(static_cast<unsigned char>(bytes[at + 2]), bytes.substr(at + 3, len - 1));
        at += 2 + len;
    }
    return out;
}

class RunSessionTest : public testing::Test {
protected:
    // server_count outlives the fixture, so a changed value would otherwise reach later tests.
    void TearDown() override { server_count = saved_servers; }

    // Runs an incoming session over a loopback TCP pair and gives what the peer read.
    std::string run_incoming(bool v6)
    {
        test::socket_pair pair;
        // As frames, this text starts with 0x6E6F, a length of 28271 that seven bytes cannot hold,
        // so split_messages gives nothing and the caller's size check fails.
        if (!test::make_tcp_pair(pair, v6)) return "no pair";
        run_session(pair.a, nullptr, nullptr, cfg);
        // Closing our end lets the peer's read loop finish at end of stream instead of waiting out
        // its 5 s limit.
        pair.close_a();
        set_receive_timeout(pair.b, 5000);
        std::string got;
        char buf[4096];
        for (ssize_t n; (n = ::recv(pair.b, buf, sizeof buf, 0)) > 0;)
            got.append(buf, static_cast<size_t>(n));
        return got;
    }

    config_set cfg;
    int saved_servers = server_count;
};

TEST_F(RunSessionTest, TooManyServersIsAnsweredBusyAfterTheBanner)
{
    test::log_capture log;
    cfg.maxservers = 0;
    server_count = 1;
    auto msgs = split_messages(run_incoming(false));
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs.front().first, M_NUL);
    EXPECT_EQ(msgs.back(), std::make_pair(int(M_BSY), std::string("Too many servers")));
    std::string text = log.text();
    EXPECT_NE(text.find("incoming session with 127.0.0.1 ("), std::string::npos);
    EXPECT_NE(text.find("too many servers"), std::string::npos);
    EXPECT_NE(text.find("done (?, failed, S/R: 0/0 (0/0 bytes))"), std::string::npos);
    EXPECT_NE(text.find("session closed, quitting..."), std::string::npos);
}

// A peer that has far more waiting in the socket when the session ends than any
// sane peer leaves in flight: the end reads and drops only a bounded part of it, so a
// peer that keeps sending cannot hold the session open (or its thread busy).
TEST_F(RunSessionTest, EndReadsABoundedPartOfWhatThePeerStillSends)
{
    test::log_capture log;
    test::socket_pair pair;
    ASSERT_TRUE(test::make_local_pair(pair));
    int room = 4 << 20;
    ::setsockopt(pair.b, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    // Data frames of 16383 bytes, as many as the socket takes (up to 1 MiB).
    std::string frame(2 + 16383, 'd');
    // 0x3FFF is 16383 with the top bit clear, which makes this a data frame.
    frame[0] = 0x3F;
    frame[1] = static_cast<char>(0xFF);
    size_t written = 0;
    while (written < (1u << 20)) {
        // Nobody reads yet, so a blocking send would hang once the buffer is full.
        ssize_t n = ::send(pair.b, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    // Twice the 128 KiB allowed below, so a bounded read is sure to leave bytes behind.
    ASSERT_GE(written, 256u * 1024) << "the socket must hold more than the end may read";

    cfg.maxservers = 0;  // the session ends right after its banner
    server_count = 1;
    run_session(pair.a, nullptr, nullptr, cfg);
    int left = 0;
    ASSERT_EQ(::ioctl(pair.a, FIONREAD, &left), 0);
    size_t drained = written - static_cast<size_t>(left);
    EXPECT_LE(drained, 128u * 1024) << "of " << written << " bytes waiting";
    EXPECT_GT(left, 0);
    EXPECT_NE(log.text().find("session closed, quitting..."), std::string::npos);
}

TEST_F(RunSessionTest, IPv6PeerIsNamedByItsNumericAddress)
{
    test::socket_pair probe;
    // run_incoming reports a missing pair only through its result, which is ignored below, so IPv6
    // is tried here first.
    if (!test::make_tcp_pair(probe, true)) GTEST_SKIP() << "no IPv6 loopback";
    test::log_capture log;
    cfg.maxservers = 0;
    server_count = 1;
    run_incoming(true);
    EXPECT_NE(log.text().find("incoming session with ::1 ("), std::string::npos);
}

TEST_F(RunSessionTest, SilentPeerTimesOutAnOutgoingCall)
{
    test::log_capture log;
    cfg.timeout = 1;
    node_record node;
    node.address = ftn_address{"fidonet", 2, 5020, 1, 0};
    test::socket_pair pair;
    // The test never writes to pair.b, so the call can end only by its 1 s timeout.
    ASSERT_TRUE(test::make_tcp_pair(pair));
    run_session(pair.a, &node, "node.example", cfg);
    std::string text = log.text();
    EXPECT_NE(text.find("outgoing session with node.example ("), std::string::npos);
    EXPECT_NE(text.find("timeout!"), std::string::npos);
    EXPECT_NE(text.find("done (to 2:5020/1@fidonet, failed, S/R: 0/0 (0/0 bytes))"), std::string::npos);
    EXPECT_EQ(text.find("restoring poll"), std::string::npos);
}

}  // namespace
}  // namespace vornd
