// SPDX-License-Identifier: GPL-2.0-or-later
#include "net/socks.h"

#include <gtest/gtest.h>

#include "net/scripted_peer.h"

namespace vornd {
namespace {

using test::bytes;

// A setting without a slash means version 4. With one, the part before the first slash is the
// server and version 5 is chosen; whatever follows is the account. An empty account leaves login
// off, so "socks.example/" is version 5 without a login.
TEST(SocksSetting, SlashSelectsVersionFiveAndTheAccountTheLogin)
{
    struct setting_case { const char* text; const char* server; bool v5; bool login; const char* user; const char* pw; };
    const setting_case cases[] = {
        {"socks.example:1080", "socks.example:1080", false, false, "", ""},
        {"socks.example/", "socks.example", true, false, "", ""},
        {"socks.example/user", "socks.example", true, true, "user", ""},
        {"socks.example:1081/user/pw/more", "socks.example:1081", true, true, "user", "pw/more"},
    };
    // The account splits at its first slash only: "user/pw/more" gives the user "user" and the
    // password "pw/more", so a password may contain slashes but a user name may not.
    for (const setting_case& c : cases) {
        socks_setting s = parse_socks_setting(c.text);
        EXPECT_EQ(s.server, c.server) << c.text;
        EXPECT_EQ(s.version5, c.v5) << c.text;
        EXPECT_EQ(s.login, c.login) << c.text;
        EXPECT_EQ(s.user, c.user) << c.text;
        EXPECT_EQ(s.password, c.pw) << c.text;
    }
}

TEST(SocksTarget, SplitAtTheLastColon)
{
    target_parts a = split_target("node.example:24554", "2000");
    EXPECT_EQ(a.host, "node.example");
    EXPECT_EQ(a.port, "24554");
    // Without a port in the target, the second argument supplies it.
    target_parts b = split_target("node.example", "2000");
    EXPECT_EQ(b.port, "2000");
    // An unbracketed IPv6 address has colons of its own. Splitting at the first one would leave
    // the host "2001"; the last one separates 24554.
    target_parts c = split_target("2001:db8::1:24554", "2000");
    EXPECT_EQ(c.host, "2001:db8::1");
    EXPECT_EQ(c.port, "24554");
}

TEST(SocksRequest, BytesAreExact)
{
    const std::uint8_t address[4] = {10, 1, 2, 3};
    // Ports go high byte first: 24554 is 0x5FEA. The closing 0 ends an empty user ID.
    EXPECT_EQ(socks4_request(address, 0x5FEA), bytes({4, 1, 0x5F, 0xEA, 10, 1, 2, 3, 0}));
    // After the version comes the number of methods, then the methods: 0 for no authentication, 2
    // for user name and password. A user without a password still offers both.
    EXPECT_EQ(socks5_greeting(parse_socks_setting("s/")), bytes({5, 1, 0}));
    EXPECT_EQ(socks5_greeting(parse_socks_setting("s/user/pw")), bytes({5, 2, 0, 2}));
    EXPECT_EQ(socks5_greeting(parse_socks_setting("s/user")), bytes({5, 2, 0, 2}));
    // Both fields carry a length byte, so an empty password is sent as a single 0 rather than left
    // out.
    EXPECT_EQ(socks5_login_request(parse_socks_setting("s/ab/xyz")), bytes({1, 2, 'a', 'b', 3, 'x', 'y', 'z'}));
    EXPECT_EQ(socks5_login_request(parse_socks_setting("s/ab")), bytes({1, 2, 'a', 'b', 0}));
    // The fourth byte tells how the address is written: 1 for four IPv4 bytes, 3 for a length and
    // a name, 4 for sixteen IPv6 bytes.
    EXPECT_EQ(socks5_connect_request("10.1.2.3", 24554), bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x5F, 0xEA}));
    EXPECT_EQ(socks5_connect_request("node.ex", 80), bytes({5, 1, 0, 3, 7, 'n', 'o', 'd', 'e', '.', 'e', 'x', 0, 80}));
    // Not a dotted IPv4 literal: a name.
    EXPECT_EQ(socks5_connect_request("10.1.2", 80), bytes({5, 1, 0, 3, 6, '1', '0', '.', '1', '.', '2', 0, 80}));
    EXPECT_EQ(socks5_connect_request("::1", 1),
              bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}));
}

// Each length is one byte, so 255 is the longest that fits; 256 would wrap to 0 and shift the
// meaning of what follows. The builders return a result that tests false instead.
TEST(SocksRequest, OverlongFieldsAreRefusedNotCut)
{
    EXPECT_TRUE(socks5_connect_request(std::string(255, 'n'), 1));
    EXPECT_FALSE(socks5_connect_request(std::string(256, 'n'), 1));
    EXPECT_TRUE(socks5_login_request(parse_socks_setting("s/" + std::string(255, 'u') + "/" + std::string(255, 'p'))));
    EXPECT_FALSE(socks5_login_request(parse_socks_setting("s/" + std::string(256, 'u') + "/pw")));
    EXPECT_FALSE(socks5_login_request(parse_socks_setting("s/u/" + std::string(256, 'p'))));
}

// The full length depends on the address type: 4 + 4 + 2 = 10 bytes for IPv4, 4 + 16 + 2 = 22 for
// IPv6, 4 + 1 + n + 2 for a name of n bytes. The last two rows differ only in the reply code: a
// failure code makes the reply complete even with an unknown address type, so the server's reason
// can still be reported.
TEST(SocksReply, ProgressByAddressType)
{
    struct progress_case { std::string reply; socks5_reply_state state; };
    const progress_case cases[] = {
        {bytes({5, 0, 0, 1, 1, 2}), socks5_reply_state::incomplete},
        {bytes({5, 0, 0, 1, 1, 2, 3}), socks5_reply_state::incomplete},
        {bytes({5, 0, 0, 1, 1, 2, 3, 4, 0}), socks5_reply_state::incomplete},
        {bytes({5, 0, 0, 1, 1, 2, 3, 4, 0, 80}), socks5_reply_state::complete},
        {bytes({4, 0, 0, 1, 1, 2, 3}), socks5_reply_state::bad_version},
        {bytes({5, 0, 0, 3, 2, 'a', 'b'}), socks5_reply_state::incomplete},
        {bytes({5, 0, 0, 3, 2, 'a', 'b', 0, 80}), socks5_reply_state::complete},
        {bytes({5, 0, 0, 3, 0, 0, 80}), socks5_reply_state::complete},
        {std::string(bytes({5, 0, 0, 4})) + std::string(17, '\0'), socks5_reply_state::incomplete},
        {std::string(bytes({5, 0, 0, 4})) + std::string(18, '\0'), socks5_reply_state::complete},
        {bytes({5, 0, 0, 9, 0, 0, 0}), socks5_reply_state::bad_address_type},
        {bytes({5, 5, 0, 9, 0, 0, 0}), socks5_reply_state::complete},
    };
    for (const progress_case& c : cases)
        EXPECT_EQ(socks5_reply_progress(c.reply), c.state) << c.reply.size();
}

TEST(SocksReply, CodeTexts)
{
    EXPECT_EQ(socks5_reply_text(1), "general SOCKS5 server failure");
    EXPECT_EQ(socks5_reply_text(2), "connection not allowed by ruleset (socks5)");
    EXPECT_EQ(socks5_reply_text(5), "Connection refused (socks5)");
    EXPECT_EQ(socks5_reply_text(8), "Address type not supported");
    // Codes without a text of their own are shown as two hex digits, zero-padded.
    EXPECT_EQ(socks5_reply_text(9), "Unknown reply (0x09) from socks5 server");
    EXPECT_EQ(socks5_reply_text(0xFF), "Unknown reply (0xFF) from socks5 server");
}

}  // namespace
}  // namespace vornd
