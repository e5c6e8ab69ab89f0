// SPDX-License-Identifier: GPL-2.0-or-later
// The transport under sessions, plain and TLS, on real loopback connections: bytes
// pushed both ways at once through small socket buffers arrive whole and in order
// (writes that would block are offered again, input the TLS layer holds is seen
// without a socket event), the closing alert and a bare close both read as the end,
// and a shutdown of the socket, as the exit routine does it, wakes a waiting reader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "net/tls.h"
#include "net/transport.h"
#include "support/loopback.h"
#include "support/tls_certs.h"
#include "support/random_bytes.h"

namespace vornd::test {
namespace {

test_certificates& certificates()
{
    static test_certificates certs;
    return certs;
}

// Both ends of one connection, over TLS when asked.
struct link_pair {
    socket_pair sockets;
    std::shared_ptr<const tls_contexts> contexts;
    std::unique_ptr<tls_connection> server, client;
    transport a, b;  // a: the answering end

    bool open(bool tls) {
        if (!make_tcp_pair(sockets)) return false;
        for (int fd : {sockets.a, sockets.b}) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);  // as every session socket
            int small = 16384;
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        a = plain_transport(sockets.a);
        b = plain_transport(sockets.b);
        if (!tls) return true;
        const test_certificates& certs = certificates();
        if (!make_tls_contexts(certs.localhost().certificate, certs.localhost().key, certs.ca(), contexts))
            return false;
        std::thread answer([&] { (void)tls_accept(*contexts, sockets.a, 10, server); });
        (void)tls_connect(*contexts, sockets.b, tls_peer_check{"127.0.0.1", {}}, 10, client);
        answer.join();
        if (!server || !client) return false;
        a.tls = server.get();
        b.tls = client.get();
        return true;
    }
};

// Sends `out` and receives `expected` bytes on one transport, interleaved, with waits
// only through transport_wait. False on any failure or a time-out.
bool exchange(transport& t, const std::string& out, size_t expected, std::string& in)
{
    size_t sent = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sent < out.size() || in.size() < expected) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        bool readable = false, writable = false;
        int rc = transport_wait(t, in.size() < expected, sent < out.size(), 1000, readable, writable);
        if (rc < 0) return false;
        if (readable) {
            char buf[3000];  // smaller than a record: the rest waits inside the TLS layer
            ssize_t n = transport_recv(t, buf, sizeof buf);
            if (n == 0) return false;
            if (n > 0) in.append(buf, static_cast<size_t>(n));
            else if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        }
        if (writable) {
            // Offers up to 40000 bytes; after a would-block the same bytes come again.
            size_t len = std::min<size_t>(out.size() - sent, 40000);
            ssize_t n = transport_send(t, out.data() + sent, len);
            if (n > 0) sent += static_cast<size_t>(n);
            else if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        }
    }
    return true;
}

class transport_kinds : public testing::TestWithParam<bool> {
protected:
    void SetUp() override { ASSERT_TRUE(certificates().ok()) << certificates().error(); }
};

TEST_P(transport_kinds, bytes_cross_both_ways_at_once_whole_and_in_order)
{
    link_pair p;
    ASSERT_TRUE(p.open(GetParam()));
    const std::string to_b = test::random_bytes(3u << 20, 1), to_a = test::random_bytes((2u << 20) + 12345, 2);
    std::string at_a, at_b;
    bool ok_b = false;
    std::thread other([&] { ok_b = exchange(p.b, to_a, to_b.size(), at_b); });
    bool ok_a = exchange(p.a, to_b, to_a.size(), at_a);
    other.join();
    ASSERT_TRUE(ok_a);
    ASSERT_TRUE(ok_b);
    EXPECT_TRUE(at_b == to_b);
    EXPECT_TRUE(at_a == to_a);
}

TEST_P(transport_kinds, the_peer_closing_reads_as_the_end_of_the_stream)
{
    for (bool alert : {true, false}) {
        link_pair p;
        ASSERT_TRUE(p.open(GetParam()));
        ASSERT_EQ(transport_send(p.b, "x", 1), 1);
        if (alert && p.client) p.client->close_notify();
        p.client.reset();
        p.sockets.close_b();
        std::string in;
        char buf[16];
        ssize_t n;
        bool readable = false, writable = false;
        while (transport_wait(p.a, true, false, 5000, readable, writable) > 0 &&
               (n = transport_recv(p.a, buf, sizeof buf)) != 0) {
            if (n > 0) in.append(buf, static_cast<size_t>(n));
            else if (errno != EAGAIN) break;
        }
        EXPECT_EQ(in, "x") << (alert ? "with" : "without") << " the closing alert";
    }
}

TEST_P(transport_kinds, a_shutdown_of_the_socket_wakes_a_waiting_reader)
{
    link_pair p;
    ASSERT_TRUE(p.open(GetParam()));
    std::thread exit_routine([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::shutdown(p.sockets.a, SHUT_RDWR);
    });
    auto start = std::chrono::steady_clock::now();
    bool readable = false, writable = false;
    int rc = transport_wait(p.a, true, false, 20000, readable, writable);
    exit_routine.join();
    EXPECT_GT(rc, 0);
    EXPECT_TRUE(readable);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    char buf[16];
    EXPECT_LE(transport_recv(p.a, buf, sizeof buf), 0);
}

INSTANTIATE_TEST_SUITE_P(kinds, transport_kinds, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "tls" : "plain"; });

TEST(tls_contexts_test, a_key_others_may_read_is_refused)
{
    const test_certificates& certs = certificates();
    ASSERT_TRUE(certs.ok()) << certs.error();
    temp_tree tree;
    std::string key = tree.write("key.pem", read_file(certs.localhost().key));
    for (mode_t mode : {0644, 0640, 0604}) {
        ::chmod(key.c_str(), mode);
        std::shared_ptr<const tls_contexts> contexts;
        outcome made = make_tls_contexts(certs.localhost().certificate, key, "", contexts);
        EXPECT_FALSE(made) << mode;
        EXPECT_EQ(contexts, nullptr) << mode;
        EXPECT_NE(made.text().find("may be read by others than the daemon's user"), std::string::npos)
            << made.text();
    }
    ::chmod(key.c_str(), 0600);
    std::shared_ptr<const tls_contexts> contexts;
    outcome made = make_tls_contexts(certs.localhost().certificate, key, "", contexts);
    EXPECT_TRUE(made) << made.text();
    EXPECT_NE(contexts, nullptr);
    made = make_tls_contexts(certs.localhost().certificate, certs.other_name().key, "", contexts);
    EXPECT_FALSE(made);
    EXPECT_EQ(contexts, nullptr);
    EXPECT_NE(made.text().find("the key does not fit the certificate"), std::string::npos) << made.text();
}

}  // namespace
}  // namespace vornd::test
