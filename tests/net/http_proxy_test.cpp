// SPDX-License-Identifier: GPL-2.0-or-later
#include "net/http_proxy.h"

#include <gtest/gtest.h>

#include "net/base64.h"

namespace vornd {
namespace {

// Checks the text side of connecting through an HTTP proxy, without opening a socket. A setting
// string is split into server, account and kind of authentication, the setting yields the CONNECT
// request, and the reply is judged by its status line, NTLM challenge and body length. Base64 is
// tested first because the authorization values and the challenge rest on it. Requests are
// compared byte for byte, including header order and the closing empty line; the NTLM payloads are
// rebuilt with the message functions, so their contents are not pinned down here.
TEST(Base64, EncodesWithPaddingAndDecodesTheLeadingText)
{
    EXPECT_EQ(base64_encode(""), "");
    // Seven bytes are two groups of three and one byte over, which takes two padding signs; "abc"
    // below fills its group and takes none.
    EXPECT_EQ(base64_encode("user:pw"), "dXNlcjpwdw==");
    EXPECT_EQ(base64_encode("user"), "dXNlcg==");
    EXPECT_EQ(base64_encode("abc"), "YWJj");
    // Decoding stops at the first character outside the alphabet, so the rest of a reply may
    // follow the encoded text. A "=" at the very start therefore gives an empty result.
    EXPECT_EQ(base64_decode_prefix("dXNlcjpwdw==\r\nServer: x\r\n"), "user:pw");
    EXPECT_EQ(base64_decode_prefix("YWJj YWJj"), "abc");
    EXPECT_EQ(base64_decode_prefix("dXNlcg"), "user") << "unpadded text decodes too";
    EXPECT_EQ(base64_decode_prefix("\r\n"), "");
    EXPECT_EQ(base64_decode_prefix("=abc"), "");
}

TEST(ProxySetting, AccountChoosesTheAuthentication)
{
    struct setting_case { const char* text; const char* server; const char* account; proxy_auth auth; };
    // The server ends at the first slash and the rest is the account. Its number of fields
    // decides: one or two give basic, three or four NTLM, and an empty account after a trailing
    // slash counts as none.
    const setting_case cases[] = {
        {"proxy.example:3128", "proxy.example:3128", "", proxy_auth::none},
        {"proxy.example:3128/", "proxy.example:3128", "", proxy_auth::none},
        {"proxy.example/user", "proxy.example", "user", proxy_auth::basic},
        {"proxy.example:8080/user/pw", "proxy.example:8080", "user/pw", proxy_auth::basic},
        {"proxy.example/user/pw/host", "proxy.example", "user/pw/host", proxy_auth::ntlm},
        {"proxy.example/u/pw/host/dom", "proxy.example", "u/pw/host/dom", proxy_auth::ntlm},
    };
    for (const setting_case& c : cases) {
        proxy_setting s = parse_proxy_setting(c.text);
        EXPECT_EQ(s.server, c.server) << c.text;
        EXPECT_EQ(s.account, c.account) << c.text;
        EXPECT_EQ(s.auth, c.auth) << c.text;
    }
}

TEST(ProxyRequest, FirstRequestsAreByteExact)
{
    EXPECT_EQ(first_proxy_request(parse_proxy_setting("p:3128"), "node.example:24554"),
              "CONNECT node.example:24554 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(first_proxy_request(parse_proxy_setting("p:3128/user/pw"), "node.example:24554"),
              "CONNECT node.example:24554 HTTP/1.0\r\nProxy-Authorization: basic dXNlcjpwdw==\r\n\r\n");
    // Without a password the user name is encoded alone, with no colon after it.
    EXPECT_EQ(first_proxy_request(parse_proxy_setting("p:3128/user"), "10.0.0.1:24554"),
              "CONNECT 10.0.0.1:24554 HTTP/1.0\r\nProxy-Authorization: basic dXNlcg==\r\n\r\n");
    // NTLM takes a second request on the same connection, hence HTTP/1.1 and keep-alive here,
    // while the other kinds use HTTP/1.0.
    const proxy_setting ntlm = parse_proxy_setting("p:3128/User/Password/computer/Domain");
    EXPECT_EQ(first_proxy_request(ntlm, "node:1"),
              "CONNECT node:1 HTTP/1.1\r\nConnection: keep-alive\r\nProxy-Authorization: NTLM " +
                  base64_encode(ntlm_negotiate_message(parse_ntlm_account(ntlm.account))) + "\r\n\r\n");
}

TEST(ProxyRequest, NtlmSecondRequestAnswersTheChallenge)
{
    const ntlm_challenge challenge = {1, 2, 3, 4, 5, 6, 7, 8};
    const proxy_setting ntlm = parse_proxy_setting("p/User/Password/computer/Domain");
    ntlm_request_fault fault;
    // The second request ends the exchange and carries no keep-alive header, unlike the first.
    EXPECT_EQ(ntlm_proxy_request(ntlm, "node:1", challenge, fault),
              "CONNECT node:1 HTTP/1.1\r\nProxy-Authorization: NTLM " +
                  base64_encode(ntlm_authenticate_message(parse_ntlm_account(ntlm.account), challenge)) +
                  "\r\n\r\n");
    EXPECT_EQ(fault, ntlm_request_fault::none);

    // Three fields are enough to select NTLM, but the answer to the challenge also needs the
    // domain, so the request is refused with its own fault.
    EXPECT_FALSE(ntlm_proxy_request(parse_proxy_setting("p/User/Password/computer"), "node:1", challenge, fault));
    EXPECT_EQ(fault, ntlm_request_fault::no_domain);

    // By the layout in the NTLM tests this account gives a message of 112 + 2 * (1 + 200 + 200) =
    // 914 bytes, which must be refused and not cut.
    const proxy_setting huge = parse_proxy_setting("p/" + std::string(200, 'u') + "/pw/" + std::string(200, 'h') + "/d");
    EXPECT_FALSE(ntlm_proxy_request(huge, "node:1", challenge, fault));
    EXPECT_EQ(fault, ntlm_request_fault::too_long);
}

TEST(ProxyRequest, DetailedLogMasksTheAuthorizationValue)
{
    // The scheme word stays readable and what follows it is hidden. A value without a scheme word,
    // as in the last case, is hidden whole, even with no line end after it.
    EXPECT_EQ(masked_proxy_request("CONNECT n:1 HTTP/1.0\r\nProxy-Authorization: basic dXNlcjpwdw==\r\n\r\n"),
              "CONNECT n:1 HTTP/1.0\r\nProxy-Authorization: basic ***\r\n\r\n");
    EXPECT_EQ(masked_proxy_request("CONNECT n:1 HTTP/1.1\r\nConnection: keep-alive\r\n"
                                   "Proxy-Authorization: NTLM TlRMTVNTUAAB\r\n\r\n"),
              "CONNECT n:1 HTTP/1.1\r\nConnection: keep-alive\r\nProxy-Authorization: NTLM ***\r\n\r\n");
    EXPECT_EQ(masked_proxy_request("CONNECT n:1 HTTP/1.0\r\n\r\n"), "CONNECT n:1 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(masked_proxy_request("Proxy-Authorization: secret"), "Proxy-Authorization: ***");
}

TEST(ProxyReply, StatusNeedsTwoHundredBetweenSpaces)
{
    struct reply_case { const char* reply; bool accepted; const char* line; };
    // The code counts only with a blank on both sides and only in the first line: "200" right
    // before the line end and "2000" fail, and so does the 407 reply whose later header contains "
    // 200 ".
    const reply_case cases[] = {
        {"HTTP/1.0 200 Connection established\r\n\r\n", true, "HTTP/1.0 200 Connection established"},
        {"HTTP/1.1 200 OK\n\n", true, "HTTP/1.1 200 OK"},
        {"HTTP/1.0 200\r\n\r\n", false, "HTTP/1.0 200"},
        {"HTTP/1.0 407 Proxy Authentication Required\r\nX: 200 \r\n\r\n", false,
         "HTTP/1.0 407 Proxy Authentication Required"},
        {"HTTP/1.0 2000 x\r\n\r\n", false, "HTTP/1.0 2000 x"},
        {"garbage", false, "garbage"},
        {"", false, ""},
    };
    for (const reply_case& c : cases) {
        EXPECT_EQ(reply_accepted(c.reply), c.accepted) << c.reply;
        EXPECT_EQ(reply_status_line(c.reply), c.line) << c.reply;
    }
}

TEST(ProxyReply, ChallengeAndBodyLength)
{
    const std::string reply = "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM TlRM\r\nContent-Length: 12\r\n\r\n";
    ASSERT_TRUE(reply_ntlm_challenge(reply));
    EXPECT_EQ(base64_decode_prefix(*reply_ntlm_challenge(reply)), "NTL");
    // A challenge for another scheme is no NTLM challenge.
    EXPECT_FALSE(reply_ntlm_challenge("HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=x\r\n\r\n"));

    bool valid = false;
    EXPECT_EQ(reply_content_length(reply, valid), 12u);
    EXPECT_TRUE(valid);
    // A missing header is not an error: there is no length, but valid stays true. Callers need
    // both results to tell "absent" from "malformed".
    EXPECT_FALSE(reply_content_length("HTTP/1.1 407 x\r\n\r\n", valid));
    EXPECT_TRUE(valid);
    // 65536 is the largest length accepted; one more makes the header invalid.
    EXPECT_EQ(reply_content_length("Content-Length: 65536\r\n", valid), 65536u);
    EXPECT_TRUE(valid);
    reply_content_length("Content-Length: 65537\r\n", valid);
    EXPECT_FALSE(valid);
    // A number too large for an integer must be reported as invalid and not wrap round to a small
    // length.
    reply_content_length("Content-Length: 99999999999999999999999999\r\n", valid);
    EXPECT_FALSE(valid);
    reply_content_length("Content-Length: -1\r\n", valid);
    EXPECT_FALSE(valid);
}

}  // namespace
}  // namespace vornd
