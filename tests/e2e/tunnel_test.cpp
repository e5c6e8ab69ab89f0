// SPDX-License-Identifier: GPL-2.0-or-later
// Calls through real tunnel servers: a file queued for a node crosses a real vornd
// session through danted (SOCKS4, SOCKS5, SOCKS5 with a user), tinyproxy (CONNECT,
// with and without BasicAuth), both chained, and the NTLM test proxy, to an IPv4 or
// an IPv6 literal; a proxy that misbehaves fails each call it spoils while the next
// one goes through; and a call waiting on a silent proxy ends with the daemon.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/daemon_files.h"
#include "support/tunnel_servers.h"

namespace vornd::e2e {
namespace {

const std::string answerer_address = "2:5020/2@fidonet";

// Holds the two nodes and the queued file for the tunnel tests. SetUp starts the answerer and
// queues the file, a test starts its proxy, and call_through then completes the caller's
// configuration and runs it once. The answerer stays up throughout, so its port can be handed to a
// proxy beforehand.
class TunnelCall : public testing::Test {
protected:
    node caller{"2:5020/1@fidonet", "Caller"};
    node answerer{answerer_address, "Answerer"};
    // The proxies keep their files here, apart from both nodes' trees, and the tests read their
    // startup output from it on failure.
    scratch_dir servers;
    const std::string payload = random_bytes(50000, 13);
    std::string answerer_bind = "127.0.0.1";  // empty: every address of both families

    // The answerer has to listen before a test builds its settings, because proxies and host
    // entries need its port.
    void SetUp() override {
        caller.add_extra("try 20\nhold 0\n");
        answerer.set_bindaddr(answerer_bind);
        ASSERT_TRUE(answerer.start_listening()) << answerer.err_output();
        const std::string file = caller.path("files/tunnelled.bin");
        spit(file, payload);
        // The 2 is the answerer's node number. In a flow file the leading ^ asks for the file to
        // be deleted once it has been sent.
        spit(caller.path(outbound_file(2, "flo")), "^" + file + "\n");
    }

    // Calls the answerer once with `settings` (proxy, socks lines) and gives whether
    // the queued file arrived intact. `hosts`: the answerer's host list.
    bool call_through(const std::string& settings, const std::string& hosts = "") {
        // The node line is written only now, since the host list may differ per test. It must be
        // in place before the caller starts.
        caller.add_extra(settings + "node " + answerer_address + " " +
                         (hosts.empty() ? answerer.host_entry() : hosts) + " -\n");
        if (!caller.start({"-p"})) return false;
        exit_result r = caller.wait_exit(60s);
        // A refused call must still end the daemon with status 0. The tests that expect false from
        // this method rely on that, as this check would fail them otherwise.
        EXPECT_EQ(r.status, 0) << caller.log();
        // The nodes are given no common password in this fixture, so the file is looked for in the
        // inbound of unprotected sessions.
        auto got = files_in(answerer.path("in-insecure"));
        // The name is looked up before it is indexed, because indexing a missing name would give
        // empty contents. Comparing checksums also catches a file that was cut short or altered in
        // the tunnel.
        return got.count("tunnelled.bin") && checksum(got["tunnelled.bin"]) == checksum(payload);
    }

    std::string answerer_port() const { return std::to_string(answerer.port()); }
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Takes a full path: access does not search PATH the way a shell would.
bool installed(const char* path) { return ::access(path, X_OK) == 0; }

// The proxies are part of what tools/install-deps --test installs: one missing is a failure.
#define REQUIRE_INSTALLED(path, package)                                                              \
    if (!installed(path)) GTEST_FAIL() << package " is not installed (tools/install-deps --test installs it)"

// The form of the socks line picks the protocol. An address and port alone give SOCKS4, a slash
// after the port gives SOCKS5 without a user, and /user/password gives SOCKS5 with one.
TEST_F(TunnelCall, Socks4ThroughDanted)
{
    REQUIRE_INSTALLED(danted_binary, "dante-server");
    danted_server socks;
    ASSERT_TRUE(socks.start(servers.root(), false)) << slurp(servers.root() + "/danted.out");
    EXPECT_TRUE(call_through("socks 127.0.0.1:" + std::to_string(socks.port()) + "\n")) << caller.log();
    EXPECT_TRUE(caller.log_has("connected to socks4 127.0.0.1:" + std::to_string(socks.port())));
    EXPECT_TRUE(caller.log_has("trying 127.0.0.1:" + answerer_port() + "...")) << caller.log();
    // danted joins address and port with a dot, so port 4000 would show as 127.0.0.1.4000. Finding
    // the target in its log proves that the call went through it and not straight to the answerer.
    EXPECT_TRUE(has(socks.log(), "tcp/connect") && has(socks.log(), "127.0.0.1." + answerer_port()))
        << socks.log();
}

TEST_F(TunnelCall, Socks5WithoutAuthenticationThroughDanted)
{
    REQUIRE_INSTALLED(danted_binary, "dante-server");
    danted_server socks;
    ASSERT_TRUE(socks.start(servers.root(), false)) << slurp(servers.root() + "/danted.out");
    EXPECT_TRUE(call_through("socks 127.0.0.1:" + std::to_string(socks.port()) + "/\n")) << caller.log();
    EXPECT_TRUE(caller.log_has("connected to socks5 127.0.0.1:" + std::to_string(socks.port())));
    // Method 0 in SOCKS5 is no authentication, and method 2, expected in the next test, is user
    // name and password.
    EXPECT_TRUE(caller.log_has("Socks5, Auth=0")) << caller.log();
    EXPECT_TRUE(has(socks.log(), "127.0.0.1." + answerer_port())) << socks.log();
}

TEST_F(TunnelCall, Socks5WithUserAndPasswordThroughDanted)
{
    REQUIRE_INSTALLED(danted_binary, "dante-server");
    // The account has to exist before the call, because danted looks the user up among the
    // system's accounts.
    ASSERT_TRUE(ensure_socks_user())
        << "danted checks SOCKS5 users against system accounts; making " << socks_user << " needs root";
    danted_server socks;
    ASSERT_TRUE(socks.start(servers.root(), true)) << slurp(servers.root() + "/danted.out");
    EXPECT_TRUE(call_through("socks 127.0.0.1:" + std::to_string(socks.port()) + "/" + socks_user + "/" +
                             socks_password + "\n"))
        << caller.log();
    EXPECT_TRUE(caller.log_has("Socks5, Auth=2")) << caller.log();
    // danted's own log has to name the user, which shows that it checked the login and did not let
    // the client in anonymously.
    EXPECT_TRUE(has(socks.log(), std::string("username%") + socks_user + "@")) << socks.log();
    // The password is part of the configuration the caller reads, but it must not reach its log.
    EXPECT_FALSE(caller.log_has(socks_password));
}

TEST_F(TunnelCall, Socks5WrongPasswordIsRefusedByDanted)
{
    REQUIRE_INSTALLED(danted_binary, "dante-server");
    ASSERT_TRUE(ensure_socks_user()) << "making " << socks_user << " needs root";
    danted_server socks;
    ASSERT_TRUE(socks.start(servers.root(), true)) << slurp(servers.root() + "/danted.out");
    EXPECT_FALSE(call_through("socks 127.0.0.1:" + std::to_string(socks.port()) + "/" + socks_user + "/wrong\n"));
    // The digits are the two bytes of the server's reply to the login: version 01, then status 01,
    // where anything but 0 is a refusal.
    EXPECT_TRUE(caller.log_has("Authentication failed (socks5 returns 0101)")) << caller.log();
    // The failure must come before the mailer session, so no session line may appear.
    EXPECT_FALSE(caller.log_has("outgoing session"));
}

// Tests by binding, since a socket of this family can often be made even where the interface has
// no ::1. The port stays 0, so the system picks a free one and no running service can disturb the
// check.
bool ipv6_loopback_bindable()
{
    int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (s >= 0) ::close(s);
    return ok;
}

// ::1 on the loopback interface; where IPv6 is switched off there, it is switched on
// (which needs root).
bool ipv6_loopback_available()
{
    if (ipv6_loopback_bindable()) return true;
    // Opening the file fails without the needed rights, and the step is then skipped. The setting
    // belongs to the system and not to the test, so it stays on afterwards.
    if (FILE* f = std::fopen("/proc/sys/net/ipv6/conf/lo/disable_ipv6", "w")) {
        std::fputs("0\n", f);
        std::fclose(f);
    }
    // The second bind decides, not the write, as a write that was accepted does not prove that the
    // address is there.
    return ipv6_loopback_bindable();
}

// The answerer listens on every address; the caller names it by its IPv6 literal.
class TunnelCallIPv6 : public TunnelCall {
protected:
    // Runs before SetUp, which hands the bind address to the answerer. An empty one makes it
    // listen on both families.
    TunnelCallIPv6() { answerer_bind.clear(); }
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // the address.
        ASSERT_TRUE(ipv6_loopback_available())
            << "no IPv6 loopback address here, and it could not be switched on (needs root)";
        TunnelCall::SetUp();
    }
    // The brackets part the address from the port, which would otherwise look like one more group
    // after a colon.
    std::string v6_entry() const { return "[::1]:" + answerer_port(); }
};

TEST_F(TunnelCallIPv6, Socks5ToAnIPv6LiteralThroughDanted)
{
    REQUIRE_INSTALLED(danted_binary, "dante-server");
    danted_server socks;
    ASSERT_TRUE(socks.start(servers.root(), false, true)) << slurp(servers.root() + "/danted.out");
    // Only the target is IPv6. The caller still reaches danted itself over 127.0.0.1.
    EXPECT_TRUE(call_through("socks 127.0.0.1:" + std::to_string(socks.port()) + "/\n", v6_entry()))
        << caller.log() << socks.log();
    EXPECT_TRUE(has(socks.log(), "tcp/connect") && has(socks.log(), "::1." + answerer_port())) << socks.log();
}

TEST_F(TunnelCallIPv6, ConnectNamesAnIPv6LiteralInBrackets)
{
    ntlm_test_proxy proxy;
    ASSERT_TRUE(proxy.start(servers.root())) << slurp(servers.root() + "/ntlm_proxy.out");
    // Four fields after the port, with computer and domain, select NTLM. The tinyproxy tests give
    // two, user and password, for BasicAuth.
    EXPECT_TRUE(call_through("proxy 127.0.0.1:" + std::to_string(proxy.port()) + "/User/Password/computer/Domain\n",
                             v6_entry()))
        << caller.log() << proxy.log();
    EXPECT_TRUE(has(proxy.log(), "tunnel to [::1]:" + answerer_port())) << proxy.log();
}

TEST_F(TunnelCall, ConnectThroughTinyproxy)
{
    REQUIRE_INSTALLED(tinyproxy_binary, "tinyproxy");
    tinyproxy_server proxy;
    // The list holds the ports tunnels may lead to: the answerer's here, danted's in the chained
    // test.
    ASSERT_TRUE(proxy.start(servers.root(), {answerer.port()})) << slurp(servers.root() + "/tinyproxy.out");
    EXPECT_TRUE(call_through("proxy 127.0.0.1:" + std::to_string(proxy.port()) + "\n")) << caller.log();
    EXPECT_TRUE(caller.log_has("trying 127.0.0.1:" + answerer_port() + " via proxy 127.0.0.1:" +
                               std::to_string(proxy.port()) + "..."))
        << caller.log();
    EXPECT_TRUE(has(proxy.log(), "CONNECT 127.0.0.1:" + answerer_port() + " HTTP/1.0")) << proxy.log();
}

TEST_F(TunnelCall, BasicAuthThroughTinyproxy)
{
    REQUIRE_INSTALLED(tinyproxy_binary, "tinyproxy");
    tinyproxy_server proxy;
    ASSERT_TRUE(proxy.start(servers.root(), {answerer.port()}, "sysop proxy-pass"))
        << slurp(servers.root() + "/tinyproxy.out");
    // Added before the call, because call_through starts the daemon. The request is only logged at
    // this level, and without it the checks for hidden credentials would have nothing to look at.
    caller.add_extra("loglevel 12\n");
    EXPECT_TRUE(call_through("proxy 127.0.0.1:" + std::to_string(proxy.port()) + "/sysop/proxy-pass\n"))
        << caller.log();
    EXPECT_TRUE(has(proxy.log(), "CONNECT 127.0.0.1:" + answerer_port())) << proxy.log();
    EXPECT_TRUE(caller.log_has("Proxy-Authorization: basic ***")) << "the request at the most detailed level";
    EXPECT_FALSE(caller.log_has("proxy-pass"));
    // The encoded form needs a check of its own, as a search for the plain password would not find
    // it.
    EXPECT_FALSE(caller.log_has("c3cis2N0eLSmcSuhgSVjxv==")) << "nor the credentials in Base64";
}

TEST_F(TunnelCall, WrongBasicAuthIsRefusedByTinyproxy)
{
    REQUIRE_INSTALLED(tinyproxy_binary, "tinyproxy");
    tinyproxy_server proxy;
    ASSERT_TRUE(proxy.start(servers.root(), {answerer.port()}, "sysop proxy-pass"))
        << slurp(servers.root() + "/tinyproxy.out");
    EXPECT_FALSE(call_through("proxy 127.0.0.1:" + std::to_string(proxy.port()) + "/sysop/wrong\n"));
    EXPECT_TRUE(caller.log_has("Connection rejected by proxy (HTTP/1.0 401 Unauthorized)")) << caller.log();
    // The count is asserted before front() is used, which must not be called on an empty vector.
    const std::vector<std::string> tries = caller.outbound_files(".try");
    ASSERT_EQ(tries.size(), 1u);
    EXPECT_TRUE(has(slurp(tries.front()), "Permission denied")) << "the refusal is the failed try";
}

TEST_F(TunnelCall, TinyproxyChainedToDanted)
{
    REQUIRE_INSTALLED(danted_binary, "dante-server");
    REQUIRE_INSTALLED(tinyproxy_binary, "tinyproxy");
    // danted starts first, because tinyproxy has to be told its port as the allowed target.
    danted_server socks;
    ASSERT_TRUE(socks.start(servers.root(), false)) << slurp(servers.root() + "/danted.out");
    tinyproxy_server proxy;
    ASSERT_TRUE(proxy.start(servers.root(), {socks.port()})) << slurp(servers.root() + "/tinyproxy.out");
    // With both lines set, the caller reaches the HTTP proxy first, asks it for a tunnel to the
    // SOCKS server, and asks that one for the answerer.
    EXPECT_TRUE(call_through("proxy 127.0.0.1:" + std::to_string(proxy.port()) + "\nsocks 127.0.0.1:" +
                             std::to_string(socks.port()) + "/\n"))
        << caller.log();
    // The CONNECT request has to name danted. Only danted's log may be expected to show the
    // answerer's port.
    EXPECT_TRUE(has(proxy.log(), "CONNECT 127.0.0.1:" + std::to_string(socks.port()))) << proxy.log();
    EXPECT_TRUE(has(socks.log(), "127.0.0.1." + answerer_port())) << socks.log();
}

TEST_F(TunnelCall, NtlmThroughTheCheckingProxy)
{
    ntlm_test_proxy proxy;
    ASSERT_TRUE(proxy.start(servers.root())) << slurp(servers.root() + "/ntlm_proxy.out");
    EXPECT_TRUE(call_through("proxy 127.0.0.1:" + std::to_string(proxy.port()) + "/User/Password/computer/Domain\n"))
        << caller.log() << proxy.log();
    // The proxy reports the domain and computer in capitals although the settings give them in
    // mixed case, while the user name keeps its case.
    EXPECT_TRUE(has(proxy.log(), "NTLM responses right for DOMAIN\\User on COMPUTER")) << proxy.log();
    EXPECT_TRUE(has(proxy.log(), "tunnel to 127.0.0.1:" + answerer_port())) << proxy.log();
    EXPECT_FALSE(caller.log_has("Password"));
}

// One call, its host list naming the answerer seven times: the proxy spoils the first
// six tunnels in six ways, each failure is logged and recorded, and the seventh carries
// the session.
TEST_F(TunnelCall, HostileProxySpoilsOnlyTheCallsItAnswersBadly)
{
    ntlm_test_proxy proxy;
    // One behaviour for each tunnel, used in this order. The last one is a proper NTLM exchange,
    // so the list has as many entries as the host list below.
    ASSERT_TRUE(proxy.start(servers.root(), "garbage,close,endless,challenge-0,challenge-7,challenge-1000,ntlm"))
        << slurp(servers.root() + "/ntlm_proxy.out");
    std::string hosts = answerer.host_entry();
    // Adds six entries to the first, which makes seven: the caller moves on to the next entry
    // after each failure.
    for (int i = 1; i < 7; ++i) hosts.append(1, ',').append(answerer.host_entry());
    EXPECT_TRUE(call_through("proxy 127.0.0.1:" + std::to_string(proxy.port()) + "/User/Password/computer/Domain\n",
                             hosts))
        << caller.log() << proxy.log();
    // Five messages cover six failures, because two of them give the same text. The double
    // backslashes stand for single ones in the log, where control bytes are written escaped.
    for (const char* logged : {"Connection rejected by proxy (\\x16\\x03\\x01 garbage",
                               "Connection closed by proxy...",
                               "Proxy reply headers longer than 1022 bytes",
                               "NTLM challenge from proxy too short (0 bytes)",
                               "NTLM challenge from proxy too short (7 bytes)"})
        EXPECT_TRUE(caller.log_has(logged)) << logged << "\n" << caller.log();
    // A challenge of 1000 bytes takes 1336 characters in Base64, four for every three bytes begun,
    // so its header passes the limit of 1022 just as the endless line does.
    EXPECT_EQ(caller.log_count("Proxy reply headers longer than 1022 bytes"), 2) << "endless line, long challenge";
    EXPECT_EQ(caller.log_count("outgoing session"), 1) << caller.log();
    EXPECT_TRUE(has(proxy.log(), "NTLM responses right")) << proxy.log();
}

// A call waiting for a silent proxy's reply when the daemon is told to stop: the wait
// ends with the shutdown, which is neither logged as a proxy failure nor recorded as
// a failed try.
TEST(TunnelShutdown, WaitForTheProxyEndsQuietlyWithTheDaemon)
{
    // Nothing ever accepts on this socket. The system completes connections into the listen queue
    // by itself, so the caller gets connected and then waits for an answer that does not come.
    int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    // The bind used port 0, and this call reads back the port the system chose, which the proxy
    // line needs.
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);

    node caller("2:5020/1@fidonet", "Caller");
    // The timeout of 300 seconds is far above the 15 allowed for stopping, so a quick end cannot
    // come from the proxy timeout. The node's own port is never reached, as the tunnel to it is
    // never granted.
    caller.add_extra("timeout 300\nproxy 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "\nnode " +
                     answerer_address + " 127.0.0.1:" + std::to_string(free_port()) + " -\n");
    ASSERT_TRUE(caller.start_listening({"-P", answerer_address}));
    // The signal must come after the connection is made. Sent earlier, it would test a shutdown
    // before the wait had begun.
    ASSERT_TRUE(caller.wait_log("connected to proxy")) << caller.log();
    exit_result r = caller.stop(SIGTERM, 15s);
    ::close(silent);
    EXPECT_FALSE(r.timed_out) << caller.log();
    EXPECT_FALSE(caller.log_has("Connection closed by proxy...")) << caller.log();
    EXPECT_FALSE(caller.log_has("proxy timeout...")) << caller.log();
    // A .try file would count the shutdown against the node as a failed call.
    EXPECT_TRUE(caller.outbound_files(".try").empty()) << caller.log();
    EXPECT_TRUE(caller.outbound_files(".csy").empty()) << "the call flag goes with the call";
}

}  // namespace
}  // namespace vornd::e2e
