// SPDX-License-Identifier: GPL-2.0-or-later
// No password reaches a log file, the console or the configuration dump, at any log
// level: sessions with CRAM-MD5, with plain-text passwords, with wrong passwords, and
// a raw caller that sends the password in the clear.
#include <gtest/gtest.h>

#include "support/vornp_client.h"

namespace vornd::e2e {
namespace {

const std::string pass_a = "Lamp4-Orchid";
const std::string pass_b = "Tusk9-Meadow";

// Everything the daemon of `n` wrote: log file, standard output and standard error.
std::string everything(node& n) { return n.log() + slurp(n.path("stdout")) + n.err_output(); }

void expect_no_secret(node& n, const std::string& where)
{
    std::string all = everything(n);
    for (const std::string& secret : {pass_a, pass_b}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << where << " shows " << secret;
        // Nor in another case, nor in hex.
        EXPECT_EQ(all.find(hex_text(reinterpret_cast<const unsigned char*>(secret.data()), secret.size())),
                  std::string::npos) << where;
    }
}

struct password_case {
    const char* name;
    std::string a_has, b_has;      // a's password for b, b's for a
    std::vector<std::string> b_args;  // -m: no CRAM-MD5, plain text goes over the wire
    std::string b_log;                // what the answerer says of the login
};

class Secrets : public testing::TestWithParam<password_case> {};

TEST_P(Secrets, NoPasswordAtLevelTwelve)
{
    const password_case& c = GetParam();
    node a{"2:5020/1@fidonet", "A"}, b{"2:5020/2@fidonet", "B"};
    for (node* n : {&a, &b}) n->add_extra("loglevel 12\nconlog 12\n");
    a.know(b, c.a_has);
    b.know(a, c.b_has);
    std::vector<std::string> b_args = c.b_args;
    b_args.push_back("-s");
    ASSERT_TRUE(b.start_listening(b_args));
    ASSERT_TRUE(a.start({"-p", "-P", b.address()}));
    exit_result r = a.wait_exit(30s);
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(b.wait_log("done (from " + a.address())) << b.log();
    EXPECT_TRUE(b.log_has(c.b_log)) << b.log();
    EXPECT_FALSE((slurp(a.path("stdout")) + a.err_output()).empty()) << "the console shows the log too";
    EXPECT_GT(a.log_count("\n"), 50) << "level 12 writes the frame traffic";
    b.stop(SIGTERM);
    expect_no_secret(a, "caller");
    expect_no_secret(b, "answerer");

    // The dump of either configuration.
    for (node* n : {&a, &b}) {
        ASSERT_TRUE(n->start({"-d"}));
        n->wait_exit(10s);
        expect_no_secret(*n, "dump");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Secrets, testing::Values(
    password_case{"CramMd5", pass_a, pass_a, {}, "pwd protected session (MD5)"},
    password_case{"PlainText", pass_a, pass_a, {"-m"}, "pwd protected session (plain text)"},
    password_case{"WrongCram", pass_a, pass_b, {}, "incorrect password"},
    password_case{"WrongPlain", pass_a, pass_b, {"-m"}, "incorrect password"},
    password_case{"OnlyCallerHasOne", pass_a, "-", {"-m"}, "unexpected password from the remote"}),
    [](const testing::TestParamInfo<password_case>& info) { return std::string(info.param.name); });

TEST(SecretsRaw, PlainPasswordFromARawCallerIsNotLogged)
{
    node d{"2:5020/1@fidonet", "D"};
    d.add_extra("loglevel 12\nconlog 12\nnode 2:5021/1@fidonet 127.0.0.1:9 " + pass_a + "\n");
    ASSERT_TRUE(d.start_listening({"-s", "-m"}));
    for (const std::string& sent : {pass_a, pass_b, std::string("CRAM-MD5-") + pass_b}) {
        raw_peer peer;
        ASSERT_TRUE(peer.connect(d.port()));
        std::string word, error;
        ASSERT_TRUE(read_opening(peer, word, error, 10s)) << error;
        peer.send_message(M_NUL, "SYS raw");
        peer.send_message(M_ADR, "2:5021/1@fidonet");
        peer.send_message(M_PWD, sent);
        // And once more, which the daemon reports as a double password.
        peer.send_message(M_PWD, sent);
        peer.send_message(M_EOB, "");
        peer.closed_by_peer(10s);
    }
    d.stop(SIGTERM);
    expect_no_secret(d, "answerer");
}

}  // namespace
}  // namespace vornd::e2e
