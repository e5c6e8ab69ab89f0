// SPDX-License-Identifier: GPL-2.0-or-later
// open_tunnel against scripted proxies and SOCKS servers on loopback: the bytes that
// cross, what a refusal or a hostile reply logs, the error left for the failed try,
// and that nothing behind a reply is taken from the stream the session reads.
#include "net/tunnel.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "config/config_set.h"
#include "net/base64.h"
#include "net/ntlm.h"
#include "net/scripted_peer.h"
#include "support/log_capture.h"

namespace vornd {
namespace {

using test::bytes;
using test::read_exact;
using test::read_http_request;
using test::scripted_peer;
using test::write_all;

// Scripts append session bytes directly to this reply, so both can already be waiting in the
// socket when the tunnel code reads it.
const std::string established = "HTTP/1.0 200 Connection established\r\n\r\n";

// What one call left behind. The -1 differs from both results the tests expect, 0 for an open
// tunnel and 1 for a failed one.
struct tunnel_call {
    int rc = -1;
    int error = 0;
    std::string log;
};

// Each test scripts the far end, runs open_tunnel through call() and then checks the result, the
// log and the bytes the script recorded. An empty proxy or socks argument leaves that hop out.
class Tunnel : public testing::Test {
protected:
    config_set cfg;
    void SetUp() override {
        cfg.timeout = 2;
        // The default port. A target naming this same port is logged without it, which the SOCKS4
        // tests check both ways.
        cfg.oport = "24554";
    }
    // Runs open_tunnel on the test's side of the connection and waits for the script to end.
    // Strings filled by the script may be read only after this returns, since the join is what
    // orders the peer thread's writes before the test's reads.
    tunnel_call call(scripted_peer& peer, const std::string& target, const std::string& proxy,
                     const std::string& socks) {
        tunnel_call result;
        test::log_capture log;
        // Cleared first so that an error left from earlier work is not taken for this call's.
        errno = 0;
        result.rc = open_tunnel(peer.fd(), target, cfg, proxy, socks);
        // Saved at once, because the shutdown, the join and the log access below may all change
        // errno.
        result.error = errno;
        // A failed tunnel is closed by the caller, which ends the peer's part.
        if (result.rc != 0) ::shutdown(peer.fd(), SHUT_RDWR);
        // After a failure the shutdown has to come first: a script still waiting in a read would
        // otherwise hold this join until its receive time limit. After a success the socket stays
        // open for session_bytes.
        peer.finish();
        result.log = log.text();
        return result;
    }
    // What reaches the session once the tunnel is open.
    static std::string session_bytes(scripted_peer& peer, std::size_t n) { return read_exact(peer.fd(), n); }
};

bool has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

TEST_F(Tunnel, ProxyWithoutAccountSendsOnlyTheRequestLine)
{
    // Declared before the peer, as in the other tests: the script writes to it by reference, and
    // the peer, destroyed first, joins its thread while the string still exists.
    std::string got;
    scripted_peer peer([&](int fd) {
        got = read_http_request(fd);
        // Reply and session data leave in one write, so a tunnel that read ahead in blocks would
        // swallow part of "SESSION".
        write_all(fd, established + "SESSION");
    });
    tunnel_call r = call(peer, "node.example:24554", "127.0.0.1:3128", "");
    EXPECT_EQ(r.rc, 0) << r.log;
    EXPECT_EQ(got, "CONNECT node.example:24554 HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(has(r.log, "connected to proxy 127.0.0.1:3128")) << r.log;
    EXPECT_EQ(session_bytes(peer, 7), "SESSION") << "the reply is read no further than its end";
}

TEST_F(Tunnel, BasicCredentialsGoMaskedIntoTheDetailedLog)
{
    std::string got;
    scripted_peer peer([&](int fd) {
        got = read_http_request(fd);
        // This reply ends in two bare line feeds without carriage returns, which must also count
        // as the empty line.
        write_all(fd, "HTTP/1.1 200 OK\n\n");
    });
    tunnel_call r = call(peer, "node.example:24554", "proxy:3128/user/proxysecret", "");
    EXPECT_EQ(r.rc, 0) << r.log;
    // The encoded form is checked in the log as well as the plain password, since base64 can be
    // decoded by anyone who reads it.
    const std::string credentials = base64_encode("user:proxysecret");
    EXPECT_EQ(got, "CONNECT node.example:24554 HTTP/1.0\r\nProxy-Authorization: basic " + credentials + "\r\n\r\n");
    // One log line: the request's line ends are written escaped.
    EXPECT_TRUE(has(r.log, "request: CONNECT node.example:24554 HTTP/1.0\\x0d\\x0aProxy-Authorization: basic ***"))
        << r.log;
    EXPECT_FALSE(has(r.log, "HTTP/1.0\r")) << r.log;
    EXPECT_FALSE(has(r.log, credentials));
    EXPECT_FALSE(has(r.log, "proxysecret"));
}

TEST_F(Tunnel, IPv6TargetIsBracketedInTheConnectLine)
{
    std::string got;
    scripted_peer peer([&](int fd) {
        got = read_http_request(fd);
        write_all(fd, established);
    });
    // The target is written without brackets. Its last colon separates the port, and the host gets
    // brackets in the request because its own colons would make the port ambiguous there.
    EXPECT_EQ(call(peer, "2001:db8::1:24554", "proxy", "").rc, 0);
    EXPECT_EQ(got, "CONNECT [2001:db8::1]:24554 HTTP/1.0\r\n\r\n");
}

// One bad answer and its expected effect. With close_after the peer ends its sending side after
// the reply; without it the connection stays open, so the caller must give up on the content of
// the reply alone.
struct hostile_case {
    const char* name;
    std::string reply;
    bool close_after;
    const char* logged;
    int error;
};

// Builds a 407 reply whose NTLM message has exactly the given size: the 12-byte start of a
// challenge, cut short or padded with zero bytes. Size 7 leaves just "NTLMSSP", size 40 gives the
// start and 28 zeros.
std::string ntlm_challenge_reply(std::size_t message_size)
{
    std::string message(message_size, '\0');
    // The explicit length is needed because the text contains zero bytes; without it the string
    // would end after "NTLMSSP".
    const std::string head("NTLMSSP\0\2\0\0\0", 12);
    message.replace(0, std::min(message_size, head.size()), head.substr(0, std::min(message_size, head.size())));
    return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " +
           base64_encode(message) + "\r\nContent-Length: 0\r\n\r\n";
}

// Every hostile answer fails that call alone: the next call through a proxy that
// behaves opens its tunnel.
TEST_F(Tunnel, HostileProxyFailsOneCallAndTheNextGoesOn)
{
    // The rows cover the status line, the header size, the NTLM message and the body length. The
    // 1000-byte challenge becomes 1336 base64 characters, so it fails on the 1022-byte header
    // limit before its content matters. The messages of another type and with the huge body are 52
    // bytes long, which gets them past the "too short" check to the one under test.
    const hostile_case cases[] = {
        {"garbage", "\x01\x02garbage\r\n\r\n", false, "Connection rejected by proxy (\\x01\\x02garbage)", EACCES},
        {"refusal", "HTTP/1.0 403 Forbidden\r\n\r\n", false, "Connection rejected by proxy (HTTP/1.0 403 Forbidden)",
         EACCES},
        {"no space after 200", "HTTP/1.0 200\r\n\r\n", false, "Connection rejected by proxy (HTTP/1.0 200)", EACCES},
        {"closed mid-reply", "HTTP/1.0 20", true, "Connection closed by proxy...", EACCES},
        {"endless header line", "HTTP/1.0 200 OK\r\nX-Pad: " + std::string(3000, 'a'), true,
         "Proxy reply headers longer than 1022 bytes", EACCES},
        {"challenge of 0 bytes", ntlm_challenge_reply(0), false, "NTLM challenge from proxy too short (0 bytes)",
         EACCES},
        {"challenge of 7 bytes", ntlm_challenge_reply(7), false, "NTLM challenge from proxy too short (7 bytes)",
         EACCES},
        {"challenge of 1000 bytes", ntlm_challenge_reply(1000), true, "Proxy reply headers longer than 1022 bytes",
         EACCES},
        {"challenge of another type", "HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM " +
                                          base64_encode(std::string("NTLMSSP\0\3\0\0\0", 12) + std::string(40, 'x')) +
                                          "\r\n\r\n",
         false, "NTLM challenge from proxy is not a challenge message", EACCES},
        {"huge body", "HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM " +
                          base64_encode(std::string("NTLMSSP\0\2\0\0\0", 12) + std::string(40, 'x')) +
                          "\r\nContent-Length: 99999999999\r\n\r\n",
         false, "Proxy reply body too long or its length garbled", EACCES},
    };
    // All hostile replies meet a call with a full NTLM account, so that the 407 rows reach the
    // challenge handling; the other rows fail on the same path without a challenge.
    const std::string ntlm_proxy = "proxy/User/Password/computer/Domain";
    for (const hostile_case& c : cases) {
        scripted_peer hostile([&](int fd) {
            // The request is consumed first, so the reply answers a complete request.
            read_http_request(fd);
            write_all(fd, c.reply);
            if (c.close_after) ::shutdown(fd, SHUT_WR);
            else read_http_request(fd);  // until the caller gives up and closes
        });
        tunnel_call r = call(hostile, "node:24554", ntlm_proxy, "");
        EXPECT_EQ(r.rc, 1) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
        EXPECT_TRUE(has(r.log, c.logged)) << c.name << "\n" << r.log;

        // A new connection and a call without an account: nothing from the failed exchange may
        // carry over in the shared configuration or elsewhere.
        scripted_peer good([&](int fd) {
            read_http_request(fd);
            write_all(fd, established);
        });
        EXPECT_EQ(call(good, "node:24554", "proxy", "").rc, 0) << c.name;
    }
}

TEST_F(Tunnel, SilentProxyTimesOut)
{
    cfg.timeout = 1;
    // After the request the script waits for one more byte and sends nothing. The connection stays
    // open, so only the tunnel's own time limit can end the call.
    scripted_peer peer([&](int fd) { read_http_request(fd); read_exact(fd, 1); });
    tunnel_call r = call(peer, "node:24554", "proxy", "");
    EXPECT_EQ(r.rc, 1);
    // A silent proxy leaves a different error from a refusing one, which gives EACCES.
    EXPECT_EQ(r.error, ETIMEDOUT);
    EXPECT_TRUE(has(r.log, "proxy timeout...")) << r.log;
}

// The NTLM exchange with the MS-NLMP example: the proxy checks the responses of the
// AUTHENTICATE message against the published NTLMv1 vectors.
TEST_F(Tunnel, NtlmExchangeAnswersWithThePublishedResponses)
{
    std::string first, second;
    scripted_peer peer([&](int fd) {
        first = read_http_request(fd);
        // The message is 12 + 12 + 8 + 16 = 48 bytes. The zeros after the start put the eight
        // challenge bytes at offset 24, where the NTLM format expects them; the responses checked
        // below are computed from those bytes.
        std::string challenge("NTLMSSP\0\2\0\0\0", 12);
        challenge += std::string(12, '\0');
        challenge += bytes({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef});
        challenge += std::string(16, '\0');
        // The tunnel must read past this body by its Content-Length. Left in the stream, it would
        // be taken for the start of the second reply.
        const std::string body = "<html>authenticate</html>";
        write_all(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " +
                          base64_encode(challenge) + "\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body);
        // The second request is read from the same connection, because NTLM authenticates a
        // connection rather than a single request. That is why the first request asks for
        // keep-alive.
        second = read_http_request(fd);
        write_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    });
    tunnel_call r = call(peer, "node:24554", "proxy/User/Password/computer/Domain", "");
    EXPECT_EQ(r.rc, 0) << r.log;
    // Searching backwards from position 0 can match only at the start, so this is a "begins with"
    // check.
    EXPECT_EQ(first.rfind("CONNECT node:24554 HTTP/1.1\r\nConnection: keep-alive\r\nProxy-Authorization: NTLM ", 0), 0u)
        << first;
    const std::string prefix = "CONNECT node:24554 HTTP/1.1\r\nProxy-Authorization: NTLM ";
    ASSERT_EQ(second.rfind(prefix, 0), 0u) << second;
    // The text passed in still has the line ends of the request behind the message; the size check
    // below shows that they add nothing to the decoded bytes.
    const std::string type3 = base64_decode_prefix(std::string_view(second).substr(prefix.size()));
    // The two 24-byte responses fill the end of the message: 100 + 24 + 24 = 148. The LM response
    // starts at 100, the NT response at 124.
    ASSERT_EQ(type3.size(), 148u);
    EXPECT_EQ(type3.substr(100, 24), bytes({0x98, 0xde, 0xf7, 0xb8, 0x7f, 0x88, 0xaa, 0x5d, 0xaf, 0xe2, 0xdf, 0x77,
                                            0x96, 0x88, 0xa1, 0x72, 0xde, 0xf1, 0x1c, 0x7d, 0x5c, 0xcd, 0xef, 0x13}));
    EXPECT_EQ(type3.substr(124, 24), bytes({0x67, 0xc4, 0x30, 0x11, 0xf3, 0x02, 0x98, 0xa2, 0xad, 0x35, 0xec, 0xe6,
                                            0x4f, 0x16, 0x33, 0x1c, 0x44, 0xbd, 0xbe, 0xd9, 0x27, 0x84, 0x1f, 0x94}));
    EXPECT_FALSE(has(r.log, base64_encode(type3))) << "the AUTHENTICATE message is masked in the log";
}

// A proxy may accept the first NTLM request without sending a challenge. The tunnel must then stop
// there: a wait for a 407 would time out, and a further read would take the "S" that belongs to
// the session.
TEST_F(Tunnel, NtlmProxyThatAcceptsAtOnceNeedsNoSecondRequest)
{
    scripted_peer peer([&](int fd) {
        read_http_request(fd);
        write_all(fd, established + "S");
    });
    EXPECT_EQ(call(peer, "node:24554", "proxy/User/Password/computer/Domain", "").rc, 0);
    EXPECT_EQ(session_bytes(peer, 1), "S");
}

// The account has three parts where NTLM needs four. The first request still goes out, and the
// call fails only when the challenge has to be answered.
TEST_F(Tunnel, NtlmAccountWithoutDomainFailsAfterTheChallenge)
{
    scripted_peer peer([&](int fd) {
        read_http_request(fd);
        write_all(fd, ntlm_challenge_reply(40));
        // Holds the connection open until call() shuts it down, so the failure comes from the
        // account and not from a closed peer.
        read_http_request(fd);
    });
    tunnel_call r = call(peer, "node:24554", "proxy/User/topsecret/computer", "");
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.error, EACCES);
    EXPECT_TRUE(has(r.log, "Invalid username/password/host/domain string (User/***/computer) 3")) << r.log;
    EXPECT_TRUE(has(r.log, "Connection rejected by proxy (CONNECT node:24554 HTTP/1.1)")) << r.log;
    EXPECT_FALSE(has(r.log, "topsecret"));
}

TEST_F(Tunnel, Socks4ConnectsToTheResolvedAddress)
{
    std::string got;
    scripted_peer peer([&](int fd) {
        // Eight fixed bytes and the 0 that ends the empty user ID.
        got = read_exact(fd, 9);
        // A SOCKS4 reply is eight bytes long, with 0 first and 90 for a granted request.
        write_all(fd, bytes({0, 90, 0, 0, 0, 0, 0, 0}) + "S");
    });
    tunnel_call r = call(peer, "127.0.0.1:24555", "", "127.0.0.1:1080");
    EXPECT_EQ(r.rc, 0) << r.log;
    // Port 24555 is 0x5FEB. It differs from the default port, so the log line below includes it.
    EXPECT_EQ(got, bytes({4, 1, 0x5F, 0xEB, 127, 0, 0, 1, 0}));
    EXPECT_TRUE(has(r.log, "connected to socks4 127.0.0.1:1080")) << r.log;
    EXPECT_TRUE(has(r.log, "trying 127.0.0.1:24555...")) << r.log;
    EXPECT_EQ(session_bytes(peer, 1), "S");
}

TEST_F(Tunnel, Socks4RefusalAndBadReply)
{
    scripted_peer refusing([&](int fd) {
        read_exact(fd, 9);
        write_all(fd, bytes({0, 91, 0, 0, 0, 0, 0, 0}));
    });
    tunnel_call r = call(refusing, "127.0.0.1:24554", "", "socks");
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.error, EACCES);
    EXPECT_TRUE(has(r.log, "trying 127.0.0.1...")) << "the default port gives the short line\n" << r.log;
    EXPECT_TRUE(has(r.log, "connection rejected by socks4 server (91)")) << r.log;

    scripted_peer bad([&](int fd) {
        read_exact(fd, 9);
        // The code 90 would grant the request, but the reply starts with 4 instead of 0, so it
        // must be refused before the code is believed.
        write_all(fd, bytes({4, 90, 0, 0, 0, 0, 0, 0}));
    });
    r = call(bad, "127.0.0.1:24554", "", "socks");
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(has(r.log, "Bad reply from socks server")) << r.log;
}

TEST_F(Tunnel, Socks5WithPasswordNamesTheHost)
{
    std::string greeting, login, request;
    // The script follows the order of the protocol: method choice, login, connect request. Each
    // read takes the exact length of the message, since the client waits for an answer before it
    // sends the next one.
    scripted_peer peer([&](int fd) {
        greeting = read_exact(fd, 4);
        write_all(fd, bytes({5, 2}));
        // Version, length, "user", length, "secret": 13 bytes.
        login = read_exact(fd, 1 + 1 + 4 + 1 + 6);
        write_all(fd, bytes({1, 0}));
        request = read_exact(fd, 5 + 12 + 2);
        // The reply gives its address as a four-letter name, so its length is known only after the
        // fifth byte. All 11 bytes must be consumed, and the "S" behind them left alone.
        write_all(fd, bytes({5, 0, 0, 3, 4, 'n', 'a', 'm', 'e', 0, 1}) + "S");
    });
    tunnel_call r = call(peer, "node.example:24554", "", "socks/user/secret");
    EXPECT_EQ(r.rc, 0) << r.log;
    EXPECT_EQ(greeting, bytes({5, 2, 0, 2}));
    EXPECT_EQ(login, bytes({1, 4, 'u', 's', 'e', 'r', 6, 's', 'e', 'c', 'r', 'e', 't'}));
    // The host goes to the server as a name of 12 bytes instead of being resolved first; the port
    // 24554 follows as 0x5F, 0xEA.
    EXPECT_EQ(request, bytes({5, 1, 0, 3, 12}) + "node.example" + bytes({0x5F, 0xEA}));
    EXPECT_TRUE(has(r.log, "connected to socks5 socks")) << r.log;
    EXPECT_TRUE(has(r.log, "Socks5, Auth=2")) << r.log;
    EXPECT_FALSE(has(r.log, "secret"));
    EXPECT_EQ(session_bytes(peer, 1), "S");
}

TEST_F(Tunnel, Socks5RefusalsAreLoggedByCode)
{
    // The replies to the three steps in order. An empty one makes the script skip that step, as
    // after a greeting reply of {5, 0}, which chooses no login, or one that already ends the
    // exchange.
    struct refusal_case { std::string greeting_reply; std::string auth_reply; std::string reply; const char* logged; };
    const refusal_case cases[] = {
        {bytes({5, 0xFF}), "", "", "Auth. method not supported by socks5 server"},
        {bytes({5, 1}), "", "", "Auth. method not supported by socks5 server"},
        {bytes({5, 2}), bytes({1, 1}), "", "Authentication failed (socks5 returns 0101)"},
        {bytes({5, 0}), "", bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}), "connection not allowed by ruleset (socks5)"},
        {bytes({5, 0}), "", bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), "Connection refused (socks5)"},
        {bytes({5, 0}), "", bytes({5, 0x42, 0, 1, 0, 0, 0, 0, 0, 0}), "Unknown reply (0x42) from socks5 server"},
        {bytes({5, 0}), "", bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0}), "Bad reply from socks server"},
        {bytes({5, 0}), "", bytes({5, 0, 0, 7, 0, 0, 0}), "Bad reply from socks server"},
        {bytes({5, 0}), "", bytes({5, 0, 0, 1, 0}), "connection closed by socks server..."},
    };
    // Method 1 is refused because the greeting offered only 0 and 2. The last row sends 5 of the
    // 10 bytes of an IPv4 reply before the sending side closes, which must be reported as a closed
    // connection.
    for (const refusal_case& c : cases) {
        scripted_peer peer([&](int fd) {
            read_exact(fd, 4);
            write_all(fd, c.greeting_reply);
            if (!c.auth_reply.empty()) {
                // The login for "u" and "p" is 1 + 1 + 1 + 1 + 1 = 5 bytes.
                read_exact(fd, 5);
                write_all(fd, c.auth_reply);
            }
            if (!c.reply.empty()) {
                // The target is an IPv4 literal, so the connect request is 4 + 4 + 2 = 10 bytes.
                read_exact(fd, 10);
                write_all(fd, c.reply);
            }
            ::shutdown(fd, SHUT_WR);
        });
        tunnel_call r = call(peer, "10.1.2.3:24554", "", "socks/u/p");
        EXPECT_EQ(r.rc, 1) << c.logged;
        EXPECT_EQ(r.error, EACCES) << c.logged;
        EXPECT_TRUE(has(r.log, c.logged)) << c.logged << "\n" << r.log;
    }
}

TEST_F(Tunnel, Socks5OverlongUserFailsBeforeAnythingIsCut)
{
    std::string greeting;
    scripted_peer peer([&](int fd) {
        greeting = read_exact(fd, 4);
        // Choosing the login method is what brings the long name into play; the greeting holds no
        // account data and goes out as usual.
        write_all(fd, bytes({5, 2}));
        read_exact(fd, 1);  // nothing more comes; the caller closes
    });
    tunnel_call r = call(peer, "node:24554", "", "socks/" + std::string(256, 'u') + "/pw");
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.error, EACCES);
    EXPECT_TRUE(has(r.log, "Socks5 user name or password longer than 255 characters")) << r.log;
}

// A proxy first, then the SOCKS server through it: the CONNECT names the SOCKS server
// (":1080" added), the SOCKS request names the node.
TEST_F(Tunnel, ProxyAndSocksAreChained)
{
    std::string connect, greeting, request;
    // One script plays both servers on one connection: once the CONNECT is answered, the same
    // stream carries the SOCKS5 exchange. Anything read beyond the proxy's reply would be missing
    // from that exchange.
    scripted_peer peer([&](int fd) {
        connect = read_http_request(fd);
        write_all(fd, established);
        greeting = read_exact(fd, 3);
        write_all(fd, bytes({5, 0}));
        request = read_exact(fd, 10);
        write_all(fd, bytes({5, 0, 0, 1, 1, 2, 3, 4, 0, 1}) + "S");
    });
    // The slash at the end of "socks.example/" selects version 5 without a login, hence the
    // three-byte greeting that offers method 0 alone.
    tunnel_call r = call(peer, "10.1.2.3:24554", "proxy:3128", "socks.example/");
    EXPECT_EQ(r.rc, 0) << r.log;
    EXPECT_EQ(connect, "CONNECT socks.example:1080 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(greeting, bytes({5, 1, 0}));
    EXPECT_EQ(request, bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x5F, 0xEA}));
    EXPECT_EQ(session_bytes(peer, 1), "S");
}

}  // namespace
}  // namespace vornd
