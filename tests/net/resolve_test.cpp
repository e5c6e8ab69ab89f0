// SPDX-License-Identifier: GPL-2.0-or-later
#include "net/resolve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "host/errors.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "net/socket.h"

namespace vornd {
namespace {

// Follows the way from a configured host list to a connected socket: picking an entry and
// splitting it into host and port, resolving names, comparing and printing addresses, then
// opening, connecting and waiting on sockets. The resolver and the kernel are the real ones, but
// the lookups use a literal or no host, and the socket tests stay on this machine with ports the
// system picks. The service lookup at the top exists because the result for an empty port depends
// on the machine's service table.
bool service_known(const char* name)
{
    resolved_addresses list;
    return resolve_tcp(nullptr, name, true, AF_UNSPEC, list).ok();
}

// The service name where the system knows it, otherwise the number.
std::string empty_port_text()
{
    return service_known("vornp") ? "vornp" : "24554";
}

// One list and the number, counted from 1, of the entry to take from it. The expected result is 1
// for an entry found, 0 for one that can't be parsed and -1 when the list has no such entry.
struct host_case {
    const char* list;
    int n;
    int result;
    const char* host;
    const char* port;  // "=" stands for what an empty port text gives
    // True when the entry has no port part at all. "host:" has an empty one and gives false,
    // although no number is written there.
    bool default_port;
};

// The test framework finds this by the argument's type and names a failing case by list and entry
// number, where it would otherwise dump raw bytes.
void PrintTo(const host_case& c, std::ostream* os) { *os << '"' << c.list << "\" #" << c.n; }

class HostEntryTest : public testing::TestWithParam<host_case> {
protected:
    ftn_address node{"fidonet", 2, 5020, 1, 0};
    domain_list domains;
};

TEST_P(HostEntryTest, Parses)
{
    const host_case& c = GetParam();
    host_entry e;
    // "oport-text" is no real port, so finding it in a result shows that the default was passed
    // through untouched.
    ASSERT_EQ(get_host_entry(c.list, c.n, node, domains, "vornp.net", "oport-text", e), c.result);
    // For 0 and -1 the contents of e are left unchecked.
    if (c.result != 1) return;
    EXPECT_EQ(e.host, c.host);
    EXPECT_EQ(e.port, std::string(c.port) == "=" ? empty_port_text() : std::string(c.port));
    EXPECT_EQ(e.default_port, c.default_port);
}

// Commas and semicolons both separate entries, and quotes protect a comma inside a host. An IPv6
// address needs brackets, since its own colons can't be told from the one before the port.
INSTANTIATE_TEST_SUITE_P(
    Resolve, HostEntryTest,
    testing::Values(
        host_case{"bbs.example.org", 1, 1, "bbs.example.org", "oport-text", true},
        host_case{"bbs.example.org:2000", 1, 1, "bbs.example.org", "2000", false},
        host_case{"192.0.2.7:24555", 1, 1, "192.0.2.7", "24555", false},
        host_case{"bbs.example.org:", 1, 1, "bbs.example.org", "=", false},
        host_case{"[2001:db8::1]", 1, 1, "2001:db8::1", "oport-text", true},
        host_case{"[2001:db8::1]:2000", 1, 1, "2001:db8::1", "2000", false},
        host_case{"[::1]:", 1, 1, "::1", "=", false},
        host_case{"2001:db8::1", 1, 0, "", "", false},
        host_case{"bbs.example.org:no-such-service-here", 1, 0, "", "", false},
        host_case{"a.example,b.example:7;c.example", 2, 1, "b.example", "7", false},
        host_case{"a.example,b.example:7;c.example", 3, 1, "c.example", "oport-text", true},
        host_case{"a.example,b.example:7;c.example", 4, -1, "", "", false},
        host_case{"\"x,y\":9", 1, 1, "x,y", "9", false},
        host_case{"", 1, -1, "", "", false}));

TEST_F(HostEntryTest, StarIsTheNodesDnsName)
{
    host_entry e;
    ASSERT_EQ(get_host_entry("*", 1, node, domains, "vornp.net", "oport-text", e), 1);
    EXPECT_EQ(e.host, ftn_address_dns_name(node, domains, "vornp.net"));
    // Position 0 means that the name starts with the node's labels.
    EXPECT_EQ(e.host.find("f1.n5020.z2."), 0u);
    EXPECT_TRUE(e.default_port);

    // Point number 3 puts one more label, "p3.", in front of the node's name.
    ftn_address point{"fidonet", 2, 5020, 1, 3};
    ASSERT_EQ(get_host_entry("x.example;*:2001", 2, point, domains, "vornp.net", "oport-text", e), 1);
    EXPECT_EQ(e.host, ftn_address_dns_name(point, domains, "vornp.net"));
    EXPECT_EQ(e.host.find("p3."), 0u);
    EXPECT_EQ(e.port, "2001");
    EXPECT_FALSE(e.default_port);
}

TEST_F(HostEntryTest, LongHostIsCut)
{
    host_entry e;
    std::string host(300, 'h');
    ASSERT_EQ(get_host_entry(host, 1, node, domains, "vornp.net", "p", e), 1);
    // The cut is silent: the result is still 1, with 254 of the 300 characters kept.
    EXPECT_EQ(e.host.size(), 254u);
}

// Builds an IPv4 address in storage large enough for either family, so that the comparison tests
// can mix them.
sockaddr_storage v4(const char* text, int port)
{
    sockaddr_storage ss{};
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, text, &a->sin_addr);
    return ss;
}

sockaddr_storage v6(const char* text, int port, uint32_t scope = 0)
{
    sockaddr_storage ss{};
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    a->sin6_scope_id = scope;
    // One argument sets flow and scope together, so a single comparison covers both.
    a->sin6_flowinfo = scope;
    inet_pton(AF_INET6, text, &a->sin6_addr);
    return ss;
}

int compare(const sockaddr_storage& a, const sockaddr_storage& b)
{
    return compare_addresses(reinterpret_cast<const sockaddr*>(&a), reinterpret_cast<const sockaddr*>(&b));
}

TEST(CompareAddresses, PortsFlowAndScopeDoNotCount)
{
    EXPECT_EQ(compare(v4("192.0.2.1", 1), v4("192.0.2.1", 2)), 0);
    EXPECT_NE(compare(v4("192.0.2.1", 1), v4("192.0.2.2", 1)), 0);
    // Port, flow and scope all differ here, yet the addresses must compare equal.
    EXPECT_EQ(compare(v6("2001:db8::1", 1), v6("2001:db8::1", 2, 7)), 0);
    EXPECT_NE(compare(v6("2001:db8::1", 1), v6("2001:db8::2", 1)), 0);
}

TEST(CompareAddresses, MappedFormIsAnotherFamily)
{
    EXPECT_NE(compare(v4("192.0.2.1", 1), v6("::ffff:192.0.2.1", 1)), 0);
}

TEST(CompareAddresses, UnsupportedFamilyIsLogged)
{
    test::log_capture log;
    sockaddr_storage a{}, b{};
    a.ss_family = b.ss_family = AF_UNIX;
    // The two are identical, so the difference comes from the family alone: an unknown one never
    // compares equal.
    EXPECT_NE(compare(a, b), 0);
    EXPECT_NE(log.text().find("Unsupported address family: 1"), std::string::npos);
}

TEST(AddressText, NumericForms)
{
    std::string host, port;
    auto a = v4("192.0.2.9", 24554);
    ASSERT_TRUE(numeric_address_text(reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in), &host, &port).ok());
    EXPECT_EQ(host, "192.0.2.9");
    EXPECT_EQ(port, "24554");
    auto b = v6("2001:db8::5", 80);
    // A null pointer leaves out the text that isn't wanted, here the port.
    ASSERT_TRUE(numeric_address_text(reinterpret_cast<sockaddr*>(&b), sizeof(sockaddr_in6), &host, nullptr).ok());
    EXPECT_EQ(host, "2001:db8::5");
}

TEST(ResolveTcp, PassiveWithoutHostGivesWildcards)
{
    resolved_addresses list;
    ASSERT_TRUE(resolve_tcp(nullptr, "24554", true, AF_INET, list).ok());
    ASSERT_FALSE(list.empty());
    int count = 0;
    for (const addrinfo& ai : list) {
        ++count;
        EXPECT_EQ(ai.ai_socktype, SOCK_STREAM);
        EXPECT_EQ(ai.ai_protocol, IPPROTO_TCP);
        std::string host;
        ASSERT_TRUE(numeric_address_text(ai.ai_addr, ai.ai_addrlen, &host, nullptr).ok());
        EXPECT_EQ(host, "0.0.0.0");
    }
    EXPECT_GE(count, 1);
}

TEST(ResolveTcp, LiteralAndFailure)
{
    resolved_addresses list;
    ASSERT_TRUE(resolve_tcp("127.0.0.1", "0", false, AF_UNSPEC, list).ok());
    EXPECT_EQ(list.first()->ai_family, AF_INET);
    const outcome lookup = resolve_tcp(nullptr, "no-such-service-here", true, AF_UNSPEC, list);
    EXPECT_FALSE(lookup.ok());
    EXPECT_NE(lookup.code(), 0);  // the resolver's code, for the "(%d)" of the log lines
    EXPECT_EQ(lookup.text(), gai_strerror(lookup.code()));
    EXPECT_TRUE(list.empty());
}

class ConnectTest : public testing::Test {
protected:
    // A listening loopback socket and its address.
    void listen_on_loopback()
    {
        listener = open_tcp_socket(AF_INET);
        ASSERT_TRUE(listener);
        // Port 0 lets the system choose; getsockname below puts the real port into addr for the
        // connecting side.
        addr = v4("127.0.0.1", 0);
        len = sizeof(sockaddr_in);
        ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
        // The short queue matters to the test of the huge time limit, which has to fill it.
        ASSERT_EQ(::listen(listener.get(), 1), 0);
        ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    }

    unique_socket listener;
    sockaddr_storage addr{};
    socklen_t len = 0;
};

TEST_F(ConnectTest, ConnectsWithAndWithoutTimeLimit)
{
    listen_on_loopback();
    // 0 means no time limit. The two values are tried in turn because a limited connect has to
    // restore the blocking mode checked below.
    for (int timeout : {0, 3}) {
        unique_socket s = open_tcp_socket(AF_INET);
        ASSERT_TRUE(s);
        EXPECT_TRUE(connect_socket(s.get(), reinterpret_cast<sockaddr*>(&addr), len, timeout).ok());
        // The socket keeps the blocking mode it had.
        EXPECT_EQ(::fcntl(s.get(), F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(::fcntl(s.get(), F_GETFD) & FD_CLOEXEC, 0);
    }
}

TEST_F(ConnectTest, RefusedIsReported)
{
    listen_on_loopback();
    // The address stays in addr, so the connects below go to a port that was just closed.
    listener.reset();  // nobody listens on the port any more
    for (int timeout : {0, 3}) {
        unique_socket s = open_tcp_socket(AF_INET);
        const outcome refused = connect_socket(s.get(), reinterpret_cast<sockaddr*>(&addr), len, timeout);
        EXPECT_EQ(refused.code(), ECONNREFUSED);
        EXPECT_STREQ(refused.text().c_str(), system_error_text(ECONNREFUSED));
    }
}

// A time limit too large for milliseconds in an int still waits, rather than
// wrapping round to a short limit (4294968 s would wrap to 704 ms).
TEST_F(ConnectTest, HugeTimeLimitIsNotCutShort)
{
    listen_on_loopback();
    // Fill the accept queue so that the kernel drops further SYNs and a connect hangs.
    std::vector<unique_socket> queued;
    for (int i = 0; i < 8; ++i) {
        queued.push_back(open_tcp_socket(AF_INET));
        ::fcntl(queued.back().get(), F_SETFL, O_NONBLOCK);
        ::connect(queued.back().get(), reinterpret_cast<sockaddr*>(&addr), len);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    unique_socket s = open_tcp_socket(AF_INET);
    ASSERT_TRUE(s);
    const int fd = s.get();
    // The connect runs in its own thread because it's expected to hang; the descriptor is copied
    // first so that this thread can shut it down.
    auto result = std::async(std::launch::async, [&] {
        return connect_socket(fd, reinterpret_cast<sockaddr*>(&addr), len, 4294968).code();
    });
    // 1500 ms is well past the 704 ms of a wrapped limit, so a connect that is still waiting here
    // has not been cut short.
    if (result.wait_for(std::chrono::milliseconds(1500)) == std::future_status::ready) {
        ADD_FAILURE() << "gave up early: " << result.get();
        return;
    }
    ::shutdown(fd, SHUT_RDWR);  // ends the connect in progress
    // The other thread uses addr and the descriptor, which must outlive it.
    result.wait();
}

TEST(SocketHelpers, NonblockingSwitchAndItsFailure)
{
    test::socket_pair p;
    ASSERT_TRUE(test::make_local_pair(p));
    set_socket_nonblocking(p.a);
    EXPECT_NE(::fcntl(p.a, F_GETFL) & O_NONBLOCK, 0);

    test::log_capture log;
    // An invalid descriptor forces the failure, and the function reports it through the log alone.
    set_socket_nonblocking(-1);
    EXPECT_NE(log.text().find("ioctlsocket (FIONBIO): "), std::string::npos);
}

TEST(SocketHelpers, SendToClosedPeerRaisesNoSignal)
{
    test::socket_pair p;
    ASSERT_TRUE(test::make_local_pair(p));
    p.close_b();
    // A SIGPIPE would by default end the whole test program, so getting a negative result back is
    // itself the proof.
    EXPECT_LT(send_socket(p.a, "x", 1), 0);
    EXPECT_EQ(errno, EPIPE);
}

TEST(SocketHelpers, WaitSeesReadableAndWritable)
{
    test::socket_pair p;
    ASSERT_TRUE(test::make_local_pair(p));
    bool r = false, w = false;
    // Nothing has been sent yet, so the wait for reading runs out after 10 ms and returns 0.
    EXPECT_EQ(wait_socket(p.a, true, false, 10, r, w), 0);
    EXPECT_FALSE(r);
    EXPECT_EQ(wait_socket(p.a, true, true, 1000, r, w), 1);
    EXPECT_FALSE(r);
    EXPECT_TRUE(w);
    ASSERT_TRUE(test::write_all(p.b, "z"));
    EXPECT_EQ(wait_socket(p.a, true, false, 1000, r, w), 1);
    EXPECT_TRUE(r);
    // w was true from the call before, so this shows that the flags are set afresh and not just
    // added to.
    EXPECT_FALSE(w);
}

}  // namespace
}  // namespace vornd

namespace vornd {
namespace {

// Binds an IPv4 wildcard listener to `port`: 0, or the errno.
int bind_v4_wildcard(int port)
{
    unique_socket s4 = open_tcp_socket(AF_INET);
    // EBADF stands for a failed setup. The caller accepts nothing but EADDRINUSE as a reason to
    // try another port, so this fails the test there.
    if (!s4 || !set_listen_options(s4.get(), AF_INET).ok()) return EBADF;
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    a4.sin_port = htons(static_cast<uint16_t>(port));
    // The error number is taken before s4 is closed on return. Closing also frees the port again
    // after a successful bind.
    return ::bind(s4.get(), reinterpret_cast<sockaddr*>(&a4), sizeof a4) == 0 ? 0 : errno;
}

TEST(SocketHelpers, WildcardListenersOfBothFamiliesShareAPort)
{
    // The port the system gives the IPv6 listener may be held for IPv4 by another
    // program on this machine: such a port is left for the next one.
    for (int attempt = 0; attempt < 20; ++attempt) {
        unique_socket s6 = open_tcp_socket(AF_INET6);
        if (!s6) GTEST_SKIP() << "no IPv6";
        ASSERT_TRUE(set_listen_options(s6.get(), AF_INET6).ok());
        int on = 0;
        socklen_t len = sizeof on;
        ASSERT_EQ(::getsockopt(s6.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, &len), 0);
        // Without this option an IPv6 wildcard listener could take IPv4 connections as well, and
        // the two families couldn't share a port.
        EXPECT_EQ(on, 1);

        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_any;
        ASSERT_EQ(::bind(s6.get(), reinterpret_cast<sockaddr*>(&a6), sizeof a6), 0);
        socklen_t alen = sizeof a6;
        ASSERT_EQ(::getsockname(s6.get(), reinterpret_cast<sockaddr*>(&a6), &alen), 0);
        // The port comes back in network byte order, while bind_v4_wildcard expects a host number.
        const int port = ntohs(a6.sin6_port);

        const int err = bind_v4_wildcard(port);
        // One port that both families can hold is enough.
        if (err == 0) return;
        ASSERT_EQ(err, EADDRINUSE) << std::strerror(err);
        s6.reset();
        // Still taken without the IPv6 listener: someone else's port. Free now: the
        // IPv6 listener was what kept the IPv4 one out.
        ASSERT_NE(bind_v4_wildcard(port), 0) << "the IPv6 wildcard listener keeps IPv4 off port " << port;
    }
    FAIL() << "no port free for both families in 20 attempts";
}

}  // namespace
}  // namespace vornd
