// SPDX-License-Identifier: GPL-2.0-or-later
// The command macros and the safe forms of the texts a peer chooses.
#include <gtest/gtest.h>

#include <string>

#include "events/command_macros.h"
#include "events/event_fixture.h"
#include "support/child_process.h"
#include "support/log_capture.h"

namespace vornd {
namespace {

using test::address;
using test::has;

// The second address has a point and the first has none, so the two are told apart in the
// expansions. Protected and listed are left at their defaults, which the table expects to print as
// 0.
event_peer sample_peer()
{
    event_peer peer;
    peer.accepted = {address(2, 5020, 1), address(2, 5020, 2, 3)};
    peer.host_name = "node.example.org";
    peer.numeric_address = "192.0.2.7";
    return peer;
}

const std::string packet = "/srv/in/0000abcd.pkt";

struct macro_case {
    const char* templ;
    const char* expected;
};

class Macros : public testing::TestWithParam<macro_case> {};

// Checks aborted as well as the text, so a row cannot pass with a command that would not be run.
TEST_P(Macros, ExpandAsTheTemplateAsks)
{
    event_peer peer = sample_peer();
    test::log_capture log;
    expanded_command got = expand_command(GetParam().templ, packet, peer);
    EXPECT_EQ(got.text, GetParam().expected);
    EXPECT_FALSE(got.aborted);
}

// A digit after *A picks an address by position, with a dash where there is none, and @ or * gives
// them all. Any other character means the first address and is itself kept, so *Ax ends in x.
// Unknown macros and a star at the end stay as they are. In **F the first star is kept and *F is
// then expanded.
INSTANTIATE_TEST_SUITE_P(
    Table, Macros,
    testing::Values(
        macro_case{"toss *F", "toss /srv/in/0000abcd.pkt"},
        macro_case{"toss *f and *F", "toss /srv/in/0000abcd.pkt and /srv/in/0000abcd.pkt"},
        macro_case{"*A0 *A1 *A2 *A9", "2:5020/1@fidonet 2:5020/2.3@fidonet - -"},
        macro_case{"[*A@]", "[2:5020/1@fidonet 2:5020/2.3@fidonet]"},
        macro_case{"[*a*]", "[2:5020/1@fidonet 2:5020/2.3@fidonet]"},
        macro_case{"*Ax *a,", "2:5020/1@fidonetx 2:5020/1@fidonet,"},
        macro_case{"to *A", "to 2:5020/1@fidonet"},
        macro_case{"*P*p *L*l", "00 00"},
        macro_case{"host=*H/*h", "host=node.example.org/node.example.org"},
        macro_case{"short *N", "short /srv/in/0000abcd.pkt"},
        macro_case{"100% *Z *S **F *", "100% *Z *S */srv/in/0000abcd.pkt *"},
        macro_case{"", ""}));

// Complements the table, whose peer has neither property and gives 00 for each pair.
TEST(Macros, ProtectedAndListedSessionsGiveOne)
{
    event_peer peer = sample_peer();
    peer.protected_session = true;
    peer.listed = true;
    EXPECT_EQ(expand_command("*P *L", packet, peer).text, "1 1");
}

TEST(Macros, WithoutAcceptedAddressesTheAddressMacrosGiveADash)
{
    event_peer peer = sample_peer();
    peer.accepted.clear();
    // A single address becomes a dash, so the command keeps its argument, but the list form
    // becomes empty. The x after *A is kept here too.
    EXPECT_EQ(expand_command("*A0|*Ax|*A@|", packet, peer).text, "-|-x||");
}

// Received names a shell would read as more than a file name: the command that uses
// the name is not run; one that does not use it still is.
class UnsafeNames : public testing::TestWithParam<const char*> {};

TEST_P(UnsafeNames, AbortCommandsThatCarryTheName)
{
    std::string path = std::string("/srv/in/") + GetParam();
    // As the log shows it: a line end in a name is written escaped, never raw.
    std::string logged;
    // Builds the expected log text. Only line ends are rewritten, so the other characters of the
    // table, the tab included, are expected as they are.
    for (char c : path) logged += c == '\n' ? std::string("\\x0a") : c == '\r' ? std::string("\\x0d") : std::string(1, c);
    event_peer peer = sample_peer();
    // Both macros put the path into the command, *n by falling back to the full name, so each
    // needs the same refusal.
    for (const char* templ : {"toss *F", "toss *n"}) {
        test::log_capture log;
        expanded_command got = expand_command(templ, path, peer);
        EXPECT_TRUE(got.aborted) << templ;
        // The name must be missing from the text too, so that a caller that overlooked the aborted
        // flag would still not pass it on.
        EXPECT_FALSE(has(got.text, GetParam())) << got.text;
        EXPECT_TRUE(has(log.text(), "Invalid filename (" + logged + ") received!")) << log.text();
    }
    expanded_command other = expand_command("toss -a *A0", path, peer);
    EXPECT_FALSE(other.aborted);
    EXPECT_EQ(other.text, "toss -a 2:5020/1@fidonet");
}

// Covers separators, substitutions, quotes, wildcards, redirection, blanks and line ends, and also
// a name with bytes outside ASCII.
INSTANTIATE_TEST_SUITE_P(Table, UnsafeNames,
                         testing::Values("a;rm -rf x.pkt", "$(reboot).pkt", "`id`.pkt",
                                         "a b.pkt", "a\nb.pkt", "a|b", "a&b", "a>b", "a'b",
                                         "a\"b", "a*b", "\xd0\x9f.pkt", "a\tb"));

TEST(Macros, HostNameFallsBackToTheNumericAddressWhenUnsafe)
{
    struct host_case {
        const char* host;
        const char* numeric;
        const char* expected;
    };
    // Each row steps down the same ladder: host name, then numeric address, then a dash. The name
    // -rf has no special character but would be read as an option, so it is replaced as well.
    const host_case cases[] = {
        {"node.example.org", "192.0.2.7", "node.example.org"},
        {"evil;reboot", "192.0.2.7", "192.0.2.7"},
        {"$(id)", "192.0.2.7", "192.0.2.7"},
        {"-rf", "192.0.2.7", "192.0.2.7"},
        {"a b", "192.0.2.7", "192.0.2.7"},
        {"", "192.0.2.7", "192.0.2.7"},
        {"", "2001:db8::1", "2001:db8::1"},
        {"", "", "-"},
        {"evil;reboot", "", "-"},
    };
    for (const host_case& c : cases) {
        event_peer peer = sample_peer();
        peer.host_name = c.host;
        peer.numeric_address = c.numeric;
        // The helper and the macro are checked side by side, so that they cannot drift apart.
        EXPECT_EQ(command_host_text(peer), c.expected) << c.host;
        EXPECT_EQ(expand_command("*H", packet, peer).text, c.expected) << c.host;
    }
}

TEST(Macros, AddressWhoseTextLeavesTheSafeSetIsGivenWithoutItsDomain)
{
    EXPECT_EQ(command_address_text(address(2, 5020, 1, 0, "fidonet")), "2:5020/1@fidonet");
    // Only the domain is dropped, and the point stays: 2:5020/1.4 still names the right system.
    EXPECT_EQ(command_address_text(address(2, 5020, 1, 4, "fido net")), "2:5020/1.4");
    EXPECT_EQ(command_address_text(address(2, 5020, 1, 0, "x;reboot")), "2:5020/1");
    event_peer peer = sample_peer();
    peer.accepted = {address(2, 5020, 1, 0, "$(id)")};
    EXPECT_EQ(expand_command("*A0 *A@", packet, peer).text, "2:5020/1 2:5020/1");
}

TEST(Macros, SafeSet)
{
    EXPECT_TRUE(is_safe_name("/var/spool/in/0000ABCD.pkt"));
    // Backslash, colon and @ have to pass, since paths and full addresses contain them.
    EXPECT_TRUE(is_safe_name("C:\\in\\x-y_z@2:5020/1"));
    EXPECT_FALSE(is_safe_name(""));
    // The character follows an ordinary letter, so a refusal is due to the character itself and
    // not to its place at the start. It is printed as a number because some of them are not
    // printable.
    for (char c : std::string(" ;$`'\"|&<>()*?[]{}~!#%^=+,\t\n\r\x7f\x01"))
        EXPECT_FALSE(is_safe_name(std::string("a") + c)) << int(c);
}

TEST(Macros, ShortNameFallbackIsLoggedOncePerProcess)
{
    // A child process of its own, so that no earlier test has logged it already.
    test::child_result r = test::run_in_child([] {
        // The child sets up logging for itself, and the parent reads the result from its error
        // output.
        set_log_params(0, 12, "", {});
        event_peer peer = sample_peer();
        // Three expansions give the message three chances to appear. A wrong text ends the child
        // with status 2, which the status check in the parent reports.
        for (int i = 0; i < 3; ++i)
            if (expand_command("cmd *N", packet, peer).text != "cmd " + packet) _exit(2);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    size_t first = r.err.find("GetShortPathName() fails 38");
    EXPECT_NE(first, std::string::npos) << r.err;
    // The search resumes one character after the first hit, so any further message would be found.
    EXPECT_EQ(r.err.find("GetShortPathName()", first + 1), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vornd
