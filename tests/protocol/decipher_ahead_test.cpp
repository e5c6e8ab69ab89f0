// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/decipher_ahead.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "config/config_set.h"
#include "host/files.h"
#include "net/socket.h"
#include "protocol/frames.h"
#include "protocol/session.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/temp_tree.h"

namespace vornd {
namespace {

std::string data_frame(const std::string& bytes)
{
    std::string f;
    f += static_cast<char>((bytes.size() >> 8) & 0x7F);
    f += static_cast<char>(bytes.size() & 0xFF);
    return f + bytes;
}

std::string block(size_t size, unsigned seed)
{
    std::string b(size, '\0');
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 9)) & 0xFF);
    return b;
}

// Messages, then a file's data in frames of 32767 and 4096 bytes with empty frames and
// messages among them: more than the stage's buffer holds, so it wraps round.
struct stream {
    std::string wire;  // in the clear
    std::string file;  // the file's bytes it carries
};

stream mixed_stream()
{
    stream s;
    s.wire = test::message_frame(M_NUL, "SYS ahead") + test::message_frame(M_NUL, "ZYZ sysop");
    auto add = [&s](const std::string& bytes) {
        s.wire += data_frame(bytes);
        s.file += bytes;
    };
    for (unsigned i = 0; i < 6; ++i) add(block(32767, i));
    add("");
    s.wire += test::message_frame(M_NUL, "LOC between");
    for (unsigned i = 0; i < 24; ++i) add(block(4096, 100 + i));
    add(std::string(1, '\x80'));
    add("");
    for (unsigned i = 0; s.wire.size() < decipher_ahead_buffer_size + 3 * 32767; ++i)
        add(block(32767, 200 + i));
    s.wire += test::message_frame(M_NUL, "VER last");
    return s;
}

int thread_count()
{
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// The number of threads once no thread is ending any more: a stage of an earlier test
// that was stopped may still be on its way out (detached, it ends just after its
// stage is done).
int settled_thread_count()
{
    int n = thread_count();
    for (int i = 0; i < 500; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int now = thread_count();
        if (now == n) return n;
        n = now;
    }
    return n;
}

// Waits up to five seconds for the process to have `n` threads.
bool threads_back_to(int n)
{
    for (int i = 0; i < 500 && thread_count() != n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return thread_count() == n;
}

// Waits up to a minute for both ends of a connection to hold bytes: the receiver's
// input queue and the sender's output queue, which fill only when the receiving side
// stops taking its input.
bool queues_back_up(int receiver, int sender)
{
    for (int i = 0; i < 30000; ++i) {
        int in = 0, out = 0;
        ::ioctl(receiver, SIOCINQ, &in);
        ::ioctl(sender, SIOCOUTQ, &out);
        if (in > 0 && out > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

enum class stream_end { close, reset };

// What a receiving session made of a stream.
struct outcome {
    std::string frames;  // the frame and message lines it logged, then its last line
    std::string file;
    bool read_ahead = false;
    bool io_error = false;
};

// A session on one end of a loopback TCP connection receives a file enciphered by the
// peer, which writes the stream in pieces of `piece` bytes and then closes or resets.
// `ahead`: the session may read ahead (the file is large enough for it either way).
class receiving_end {
public:
    receiving_end()
    {
        EXPECT_TRUE(test::make_tcp_pair(pair));
        session_init(s, pair.a, nullptr, cfg);
        crypt_key(keys, "pw");
        s.crypt_mode = crypt_on;
        s.in_keys = keys;
        path = tree.path("in.dt");
        s.in.file = open_stream(path, "ab");
        std::setvbuf(s.in.file.get(), nullptr, _IONBF, 0);
        s.in.net_name = "ahead.bin";
        s.in_length = 0;
    }
    ~receiving_end() { if (!ended) session_deinit(s, cfg); }

    // The session's end, as the session gives it.
    void end()
    {
        session_deinit(s, cfg);
        ended = true;
    }

    // Steps the session as its loop does, until a step ends it.
    void receive_until_end()
    {
        for (int i = 0; i < 2000000; ++i) {
            if (!input_frame_held(s)) {
                int fd = s.read_ahead ? s.read_ahead->wake_fd() : s.link.fd;
                pollfd p{fd, POLLIN, 0};
                ASSERT_EQ(::poll(&p, 1, 10000), 1) << "no input within 10 s";
            }
            if (receive_step(s, cfg) == 0) return;
        }
        FAIL() << "the session never ended";
    }

    outcome deliver(const std::string& plain, size_t piece, stream_end end, bool ahead)
    {
        s.in.size = static_cast<int64_t>(4 * decipher_ahead_threshold);
        s.read_ahead_tried = !ahead;
        std::string wire = plain;
        crypt_encipher(keys, reinterpret_cast<unsigned char*>(wire.data()), wire.size());
        std::thread peer([&] {
            for (size_t at = 0; at < wire.size(); at += piece)
                if (!test::write_all(pair.b, wire.substr(at, piece))) return;
            if (end == stream_end::reset) {
                // Only once the bytes have all arrived: a reset drops what is unsent.
                int unsent = 1;
                for (int i = 0; i < 1000 && unsent > 0; ++i) {
                    ::ioctl(pair.b, SIOCOUTQ, &unsent);
                    if (unsent > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                linger l{1, 0};
                ::setsockopt(pair.b, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            }
            pair.close_b();
        });
        outcome r;
        {
            test::log_capture log;
            receive_until_end();
            std::istringstream lines(log.text());
            std::string last;
            for (std::string line; std::getline(lines, line);) {
                std::string text = line.substr(line.find(']') + 2);
                if (text.find("got block:") == 0 || text.find("rcvd msg") == 0) r.frames += text + "\n";
                last = text;
            }
            r.frames += last;
        }
        peer.join();
        r.read_ahead = s.read_ahead != nullptr;
        r.io_error = s.io_error;
        s.in.file.reset();
        r.file = test::read_file(path);
        return r;
    }

    test::temp_tree tree;
    test::socket_pair pair;
    config_set cfg;
    session_state s;
    crypt_keys keys;
    std::string path;
    bool ended = false;
};

outcome receive(const std::string& plain, size_t piece, stream_end end, bool ahead)
{
    receiving_end e;
    return e.deliver(plain, piece, end, ahead);
}

class ReadAheadStream : public testing::TestWithParam<size_t> {};

// The session gets the same frames and the same file bytes whether it reads ahead in a
// thread or not, whatever pieces the stream comes in; the peer's close reaches it
// behind them, with the same log line.
TEST_P(ReadAheadStream, SameFramesAndBytesAsReadingItself)
{
    const stream st = mixed_stream();
    const outcome alone = receive(st.wire, GetParam(), stream_end::close, false);
    const outcome ahead = receive(st.wire, GetParam(), stream_end::close, true);
    EXPECT_FALSE(alone.read_ahead);
    EXPECT_TRUE(ahead.read_ahead);
    ASSERT_TRUE(alone.file == st.file) << "file differs reading alone";
    ASSERT_TRUE(ahead.file == st.file) << "file differs reading ahead";
    EXPECT_EQ(ahead.frames, alone.frames);
    EXPECT_NE(ahead.frames.find("rcvd msg NUL LOC between\n"), std::string::npos) << ahead.frames;
    const std::string tail = "rcvd msg NUL VER last\nrecv: connection closed by foreign host";
    EXPECT_EQ(ahead.frames.substr(ahead.frames.size() - tail.size()), tail);
    EXPECT_TRUE(ahead.io_error);
}

INSTANTIATE_TEST_SUITE_P(Pieces, ReadAheadStream,
                         testing::Values(1, 2, 3, 7, 4095, 32769, 100000, 1 << 30),
                         [](const testing::TestParamInfo<size_t>& p) {
                             return p.param == (1u << 30) ? std::string("Whole")
                                                           : "Of" + std::to_string(p.param);
                         });

// A reset in the middle reaches the session after every byte before it, as the socket
// itself gives it.
TEST(ReadAhead, ResetInTheMiddleComesAfterTheBytesBeforeIt)
{
    stream st = mixed_stream();
    const std::string cut = st.wire.substr(0, st.wire.find(test::message_frame(M_NUL, "LOC between")));
    const outcome alone = receive(cut, 1 << 30, stream_end::reset, false);
    const outcome ahead = receive(cut, 1 << 30, stream_end::reset, true);
    EXPECT_TRUE(ahead.read_ahead);
    EXPECT_EQ(alone.file.size(), 6u * 32767);
    EXPECT_EQ(ahead.file.size(), 6u * 32767);
    EXPECT_TRUE(ahead.file == alone.file);
    EXPECT_EQ(ahead.frames, alone.frames);
    const std::string tail = "got block: 0 (data)\nrecv: Connection reset by peer";
    EXPECT_EQ(ahead.frames.substr(ahead.frames.size() - tail.size()), tail) << ahead.frames;
}

// The peer's M_ERR in the middle of a file ends the session behind the frames before
// it, as when the session reads itself; the stage ends with the session, whatever the
// peer still sends behind it.
TEST(ReadAhead, PeerErrorMidFileEndsTheSessionAndTheStage)
{
    std::thread([] {}).join();
    const int before = settled_thread_count();
    stream st = mixed_stream();
    const std::string between = test::message_frame(M_NUL, "LOC between");
    std::string wire = st.wire;
    wire.insert(wire.find(between), test::message_frame(M_ERR, "disk full"));
    const outcome alone = receive(wire, 4095, stream_end::close, false);
    const outcome ahead = receive(wire, 4095, stream_end::close, true);
    EXPECT_TRUE(ahead.read_ahead);
    EXPECT_EQ(ahead.file.size(), 6u * 32767);
    EXPECT_TRUE(ahead.file == alone.file);
    EXPECT_EQ(ahead.frames, alone.frames);
    const std::string tail = "got block: 10 (msg)\nrcvd msg ERR disk full\nrerror: disk full";
    EXPECT_EQ(ahead.frames.substr(ahead.frames.size() - tail.size()), tail) << ahead.frames;
    EXPECT_TRUE(threads_back_to(before)) << thread_count() << " threads, " << before << " before";
}

// Brings a session to the point where it reads ahead: the header of a large file's
// first data frame.
void start_reading_ahead(receiving_end& e)
{
    e.s.in.size = static_cast<int64_t>(4 * decipher_ahead_threshold);
    std::string header = data_frame(block(100, 1)).substr(0, 2);
    crypt_encipher(e.keys, reinterpret_cast<unsigned char*>(header.data()), header.size());
    ASSERT_TRUE(test::write_all(e.pair.b, header));
    for (int i = 0; i < 1000 && !e.s.read_ahead; ++i) {
        ASSERT_EQ(receive_step(e.s, e.cfg), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(e.s.read_ahead);
}

// The session ends while its reader waits on a silent peer, or on a full buffer: it
// stops and joins the reader, and no thread is left.
TEST(ReadAhead, SessionEndingStopsAWaitingReader)
{
    // A sanitizer's own thread starts with the first thread of the process: let it.
    std::thread([] {}).join();
    for (bool fill : {false, true}) {
        SCOPED_TRACE(fill ? "buffer full" : "peer silent");
        const int before = settled_thread_count();
        std::thread peer;
        {
            receiving_end e;
            start_reading_ahead(e);
            if (HasFatalFailure()) return;
            EXPECT_EQ(thread_count(), before + 2);  // the receiver and the decipherer
            if (fill) {
                // More than the buffer and the socket's queues hold: the writer blocks
                // until the session's side closes.
                const int fd = e.pair.b;
                peer = std::thread([fd] { test::write_all(fd, std::string(8 << 20, 'x')); });
                // Full: the session's socket holds bytes the reader no longer takes, and
                // the writer's side holds bytes it cannot hand over.
                EXPECT_TRUE(queues_back_up(e.pair.a, e.pair.b));
            }
            e.end();
            EXPECT_FALSE(e.s.read_ahead);
            // The close with bytes unread resets the connection, which frees the writer;
            // the writer's descriptor is closed only once the writer has returned.
            e.pair.close_a();
            if (peer.joinable()) peer.join();
        }
        EXPECT_TRUE(threads_back_to(before)) << thread_count() << " threads, " << before << " before";
    }
}

// The stage on its own: it gives the deciphered bytes as they come, in pieces of any
// size, then the close.
TEST(ReadAhead, GivesDecipheredBytesThenTheClose)
{
    test::socket_pair pair;
    ASSERT_TRUE(test::make_local_pair(pair));
    set_socket_nonblocking(pair.a);
    crypt_keys send_keys, recv_keys;
    crypt_key(send_keys, "key");
    crypt_key(recv_keys, "key");
    const std::string plain = block(700000, 9);
    std::string wire = plain;
    crypt_encipher(send_keys, reinterpret_cast<unsigned char*>(wire.data()), wire.size());

    auto stage = decipher_ahead::start(pair.a, recv_keys);
    ASSERT_TRUE(stage);
    std::thread peer([&] {
        test::write_all(pair.b, wire);
        pair.close_b();
    });
    std::string got;
    size_t piece = 1;
    for (;;) {
        pollfd p{stage->wake_fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
        std::string buf(piece, '\0');
        ssize_t rc = stage->take(buf.data(), buf.size());
        if (rc == 0) break;
        if (rc < 0) {
            ASSERT_EQ(errno, EAGAIN);
            continue;
        }
        got.append(buf.data(), static_cast<size_t>(rc));
        piece = piece * 3 % 70001 + 1;
    }
    peer.join();
    ASSERT_EQ(got.size(), plain.size());
    EXPECT_TRUE(got == plain);
    char c;
    EXPECT_EQ(stage->take(&c, 1), 0);  // the close stays
}

// The peer's `bytes`, enciphered with a fresh key "key", and the stage's keys for them.
struct enciphered {
    std::string plain, wire;
    crypt_keys recv_keys;
};

enciphered encipher_block(size_t size)
{
    enciphered e;
    crypt_keys send_keys;
    crypt_key(send_keys, "key");
    crypt_key(e.recv_keys, "key");
    e.plain = block(size, 5);
    e.wire = e.plain;
    crypt_encipher(send_keys, reinterpret_cast<unsigned char*>(e.wire.data()), e.wire.size());
    return e;
}

// Takes `n` bytes from the stage, each take after its wake; empty when a wake does not
// come within a minute.
std::string take_bytes(decipher_ahead& stage, size_t n)
{
    std::string got;
    std::string buf(n, '\0');
    while (got.size() < n) {
        pollfd p{stage.wake_fd(), POLLIN, 0};
        if (::poll(&p, 1, 60000) != 1) return {};
        ssize_t rc = stage.take(buf.data(), n - got.size());
        if (rc > 0) got.append(buf.data(), static_cast<size_t>(rc));
        else if (rc == 0 || errno != EAGAIN) return {};
    }
    return got;
}

// A peer that sends a little and waits for the answer: each piece reaches the session
// by itself, however little of the ring it fills, and with no more bytes behind it.
TEST(ReadAhead, WakesTheSessionForWhatCameWhenNoMoreComes)
{
    test::socket_pair pair;
    ASSERT_TRUE(test::make_local_pair(pair));
    set_socket_nonblocking(pair.a);
    const enciphered e = encipher_block(1 + 100 + 32773 + 600000);
    auto stage = decipher_ahead::start(pair.a, e.recv_keys);
    ASSERT_TRUE(stage);
    size_t at = 0;
    for (size_t piece : {1, 100, 32773, 600000}) {
        SCOPED_TRACE(piece);
        ASSERT_TRUE(test::write_all(pair.b, e.wire.substr(at, piece)));
        const std::string got = take_bytes(*stage, piece);
        ASSERT_EQ(got.size(), piece);
        EXPECT_TRUE(got == e.plain.substr(at, piece));
        at += piece;
    }
}

}  // namespace
}  // namespace vornd
