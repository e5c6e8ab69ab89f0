// SPDX-License-Identifier: GPL-2.0-or-later
// Two nodes run unattended with a real tosser (CrashMail II, Debian's crashmail):
// each tosser's outbound is its daemon's outbound and its inbound the daemon's
// inbound. Netmail and echomail written with crashwrite and packed by the tosser
// cross in one session, and the `exec` entry of the receiving daemon tosses them into
// its message base, with no step between writing and reading.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/daemon_files.h"

namespace vornd::e2e {
namespace {

// One stored message (*.msg) of a tosser's message base.
struct stored_message {
    // These defaults stay when a field is not filled, so a record that was never parsed shows
    // zone, net and node 0, which no address in this test uses.
    std::string from, to, text;
    int orig_zone = 0, orig_net = 0, orig_node = 0;
    int dest_zone = 0, dest_net = 0, dest_node = 0;
};

// Message headers hold numbers low byte first. The bytes go through unsigned char because a plain
// char of 0x80 or more may be negative and would spoil the OR: 0x9c 0x13 gives 0x139c, which is
// 5020. The caller must make sure that at + 1 lies inside the string.
int le16(const std::string& b, size_t at)
{
    return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}

// Reads a fixed-width field that ends at its first NUL. A field filled to its last byte has no
// NUL, so find gives npos and the whole field is kept. substr shortens a size that runs past the
// end but throws when `at` itself is past it.
std::string c_text(const std::string& b, size_t at, size_t size)
{
    std::string t = b.substr(at, size);
    return t.substr(0, t.find('\0'));
}

// Parses each stored message from its fixed 190-byte header and the text after it. The directory
// is read again on every call, which lets a polling caller see messages that arrived since the
// last one.
std::vector<stored_message> message_base(const std::string& dir)
{
    std::vector<stored_message> found;
    for (auto& [name, bytes] : files_in(dir)) {
        // Five characters are the shortest possible name, one before the extension, and the check
        // keeps the subtraction from wrapping. Files under 190 bytes are skipped because the fixed
        // offsets below would read past their end.
        if (name.size() < 5 || name.compare(name.size() - 4, 4, ".msg") != 0 || bytes.size() < 190)
            continue;
        stored_message m;
        m.from = c_text(bytes, 0, 36);
        m.to = c_text(bytes, 36, 36);
        // The offsets are not symmetrical: the destination node comes before the origin node, but
        // the origin net before the destination net. Swapping a pair would turn sender and
        // receiver round only in part.
        m.dest_node = le16(bytes, 166);
        m.orig_node = le16(bytes, 168);
        m.orig_net = le16(bytes, 172);
        m.dest_net = le16(bytes, 174);
        m.dest_zone = le16(bytes, 176);
        m.orig_zone = le16(bytes, 178);
        // The text runs from the end of the header to its first NUL, or to the end of the file if
        // there is none.
        m.text = c_text(bytes, 190, bytes.size() - 190);
        found.push_back(m);
    }
    return found;
}

// The message of the base whose text holds `marker`, if any.
std::optional<stored_message> find_message(const std::string& dir, const std::string& marker)
{
    // The first match wins, so a marker has to be particular to one message of the base. The match
    // is returned as a copy, since the vector goes away with the loop.
    for (const stored_message& m : message_base(dir))
        if (m.text.find(marker) != std::string::npos) return m;
    return std::nullopt;
}

// Gives the exit code of the shell that runs the command, or -1 when it did not exit normally or
// could not be started. A comparison with 0 therefore catches all these cases.
int run(const std::string& command)
{
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A node with its tosser: the tosser's settings, directories and the `exec` entry
// that runs it once a session has brought packets.
class tossing_node {
public:
    // The base class of every path is the node's own tree, so the two tossers share no directory.
    // The node is built from the parameter `sysop`, not from `sysop_`, because `n` is declared
    // first and so initialised before that member exists.
    tossing_node(const std::string& address, int number, const std::string& sysop)
        : n(address, "Node " + sysop), number_(number), sysop_(sysop)
    {
        for (const char* dir : {"cm/tmp", "cm/create", "cm/write", "msg"})
            std::filesystem::create_directories(n.path(dir));
    }

    // Writes the tosser's settings and completes the daemon's configuration for one peer. It has
    // to run before write_mail, which passes the settings file to the tosser, and before the
    // daemon starts. Each side needs its own call, as only this node's files change.
    void link_to(const tossing_node& peer)
    {
        // The settings spell addresses with the point, so number 1 becomes 2:5020/1.0.
        std::string self = "2:5020/" + std::to_string(number_) + ".0";
        std::string other = "2:5020/" + std::to_string(peer.number_) + ".0";
        // The paths under msg and the area name TEST.ECHO are used again by write_mail and by the
        // test's searches, so a change here must be made there too.
        spit(prefs(), "SYSOP \"Sysop " + sysop_ + "\"\n"
                      "LOGFILE \"" + n.path("cm/crashmail.log") + "\"\n"
                      "LOGLEVEL 5\n"
                      "DUPEFILE \"" + n.path("cm/dupes") + "\" 200\n"
                      "DUPEMODE BAD\n"
                      "DEFAULTZONE 2\n"
                      "INBOUND \"" + n.path("in") + "\"\n"
                      "OUTBOUND \"" + n.path("out") + "\"\n"
                      "TEMPDIR \"" + n.path("cm/tmp") + "\"\n"
                      "CREATEPKTDIR \"" + n.path("cm/create") + "\"\n"
                      "PACKETDIR \"" + n.path("out") + "\"\n"
                      "STATSFILE \"" + n.path("cm/stats") + "\"\n"
                      "AKA " + self + "\n"
                      "DOMAIN \"fidonet\"\n"
                      "NODE " + other + " \"\" \"\" PACKNETMAIL\n"
                      "ROUTE \"2:5020/" + std::to_string(peer.number_) + ".*\" \"" + other +
                      "\" " + self + "\n"
                      "NETMAIL \"NETMAIL\" " + self + " MSG \"" + n.path("msg/netmail") + "\"\n"
                      "AREA \"BAD\" " + self + " MSG \"" + n.path("msg/bad") + "\"\n"
                      "AREA \"TEST.ECHO\" " + self + " MSG \"" + n.path("msg/echo") + "\"\n"
                      "EXPORT " + other + "\n");
        // Both nodes pass the same password for each other, so the session between them can be a
        // protected one.
        n.know(peer.n, "secret");
        // The mask limits the tosser run to received packets. The command has to stay as it is
        // written here, because the test looks for its text in the daemon's log.
        n.add_extra("exec \"crashmail SETTINGS " + prefs() + " TOSS\" *.pkt\n");
    }

    // Writes a netmail to the peer's sysop and an echomail, and lets the tosser pack
    // them into the outbound.
    void write_mail(const tossing_node& peer, const std::string& netmail, const std::string& echo)
    {
        // crashwrite is given the address without the point, unlike the settings file.
        std::string me = "2:5020/" + std::to_string(number_);
        std::string write = n.path("cm/write");
        spit(n.path("cm/netmail.txt"), netmail + "\n");
        spit(n.path("cm/echo.txt"), echo + "\n");
        // The ASSERT macros return from the enclosing function, which must therefore be void. A
        // failure here ends write_mail, not the test that called it.
        ASSERT_EQ(run("crashwrite DIR " + write + " FROMNAME \"Sysop " + sysop_ + "\" FROMADDR " +
                      me + " TONAME \"Sysop " + peer.sysop_ + "\" TOADDR 2:5020/" +
                      std::to_string(peer.number_) + " SUBJECT \"netmail test\" TEXT " +
                      n.path("cm/netmail.txt") + " >/dev/null"),
                  0);
        // The area has to be the one declared in the settings. The ORIGIN text ends up in the
        // origin line that expect_echomail looks for.
        ASSERT_EQ(run("crashwrite DIR " + write + " FROMNAME \"Sysop " + sysop_ + "\" FROMADDR " +
                      me + " TONAME All SUBJECT \"echo test\" AREA TEST.ECHO ORIGIN \"Node " +
                      sysop_ + "\" TEXT " + n.path("cm/echo.txt") + " >/dev/null"),
                  0);
        // crashwrite left its packets in cm/write, which is not the configured inbound, so that
        // directory is named explicitly. The scan comes after the toss, and the && makes a failure
        // of either one show in the exit code.
        ASSERT_EQ(run("crashmail SETTINGS " + prefs() + " TOSSDIR " + write +
                      " NOSECURITY >/dev/null && crashmail SETTINGS " + prefs() + " SCAN >/dev/null"),
                  0);
        // The daemon finds its work through a .flo file in the outbound. Without one no call would
        // follow and the test would only fail after its long wait, so the tosser's log is shown
        // here at once.
        ASSERT_FALSE(n.outbound_files(".flo").empty()) << slurp(n.path("cm/crashmail.log"));
    }

    // One place for the path, since the settings writer, the exec entry, the manual runs and the
    // log check all have to name the same file.
    std::string prefs() const { return n.path("cm/crashmail.prefs"); }

    node n;

private:
    int number_;
    std::string sysop_;
};

// Compares header fields and the address line in the text separately, because the header numbers
// and the INTL line are two records of the same addresses.
void expect_netmail(const stored_message& m, const std::string& from, const std::string& to,
                    int from_node, int to_node)
{
    EXPECT_EQ(m.from, from);
    EXPECT_EQ(m.to, to);
    EXPECT_EQ(m.orig_zone, 2);
    EXPECT_EQ(m.orig_net, 5020);
    EXPECT_EQ(m.orig_node, from_node);
    EXPECT_EQ(m.dest_zone, 2);
    EXPECT_EQ(m.dest_net, 5020);
    EXPECT_EQ(m.dest_node, to_node);
    // INTL names the destination first and the origin second: from node 1 to node 2 it reads
    // 2:5020/2 2:5020/1. The closing carriage return keeps node 1 from matching the start of 10.
    std::string intl = "\x01INTL 2:5020/" + std::to_string(to_node) + " 2:5020/" +
                       std::to_string(from_node) + "\r";
    EXPECT_NE(m.text.find(intl), std::string::npos) << m.text;
}

// The destination address is left unchecked, since echomail is written to All and not to one node.
// The origin line shows the sender with its point, as in (2:5020/1.0).
void expect_echomail(const stored_message& m, const std::string& from, int from_node)
{
    EXPECT_EQ(m.from, from);
    EXPECT_EQ(m.to, "All");
    std::string origin = "(2:5020/" + std::to_string(from_node) + ".0)";
    EXPECT_NE(m.text.find(" * Origin: "), std::string::npos) << m.text;
    EXPECT_NE(m.text.find(origin), std::string::npos) << m.text;
}

TEST(Tosser, MailCrossesBothWaysAndIsTossedOnArrival)
{
    // Checked first, so that a missing program gives this hint and not a failure in the middle of
    // the exchange.
    ASSERT_EQ(run("command -v crashmail >/dev/null && command -v crashwrite >/dev/null"), 0)
        << "the crashmail package is missing: run tools/install-deps --test";
    // The number must repeat the node part of the address, because the tosser's addresses are
    // built from it alone.
    tossing_node a{"2:5020/1@fidonet", 1, "Alice"};
    tossing_node b{"2:5020/2@fidonet", 2, "Bob"};
    a.link_to(b);
    b.link_to(a);
    a.write_mail(b, "Netmail from Alice to Bob.", "Echo from Alice.");
    b.write_mail(a, "Netmail from Bob to Alice.", "Echo from Bob.");

    // Bob only answers; Alice's daemon calls on its own, seeing mail for Bob.
    ASSERT_TRUE(b.n.start_listening({"-s"}));
    // Started second, so that Bob is already listening when Alice's daemon makes its call.
    ASSERT_TRUE(a.n.start_listening());
    // True only when all four messages are in place, two on each side. Waiting for fewer could
    // stop a daemon while its tosser still has work.
    auto tossed = [&] {
        return find_message(b.n.path("msg/netmail"), "Netmail from Alice") &&
               find_message(b.n.path("msg/echo"), "Echo from Alice") &&
               find_message(a.n.path("msg/netmail"), "Netmail from Bob") &&
               find_message(a.n.path("msg/echo"), "Echo from Bob");
    };
    // The result is kept and not asserted at once, so that both daemons are stopped and their exit
    // codes checked even after a timeout.
    bool done = wait_until(tossed, 60s);
    EXPECT_EQ(a.n.stop(SIGTERM).status, 0);
    EXPECT_EQ(b.n.stop(SIGTERM).status, 0);
    // This has to stay fatal: the lines below dereference the results of find_message, which are
    // empty if a message never came.
    ASSERT_TRUE(done) << a.n.log() << "\n" << slurp(a.n.path("cm/crashmail.log")) << "\n"
                      << b.n.log() << "\n" << slurp(b.n.path("cm/crashmail.log"));

    expect_netmail(*find_message(b.n.path("msg/netmail"), "Netmail from Alice to Bob."),
                   "Sysop Alice", "Sysop Bob", 1, 2);
    expect_netmail(*find_message(a.n.path("msg/netmail"), "Netmail from Bob to Alice."),
                   "Sysop Bob", "Sysop Alice", 2, 1);
    expect_echomail(*find_message(b.n.path("msg/echo"), "Echo from Alice."), "Sysop Alice", 1);
    expect_echomail(*find_message(a.n.path("msg/echo"), "Echo from Bob."), "Sysop Bob", 2);

    // The tosser ran from the daemons' exec entries and took every packet.
    EXPECT_TRUE(b.n.log_has("Running crashmail SETTINGS " + b.prefs() + " TOSS")) << b.n.log();
    EXPECT_TRUE(a.n.log_has("Running crashmail SETTINGS " + a.prefs() + " TOSS")) << a.n.log();
    // A packet left in an inbound would mean that it arrived but no toss took it.
    for (node* n : {&a.n, &b.n})
        for (auto& [name, bytes] : files_in(n->path("in")))
            EXPECT_FALSE(name.ends_with(".pkt")) << name << " left untossed";
    // The settings name a separate BAD area, so a message that landed there would have been taken
    // in, but not into the base it was meant for.
    EXPECT_TRUE(message_base(a.n.path("msg/bad")).empty());
    EXPECT_TRUE(message_base(b.n.path("msg/bad")).empty());
}

}  // namespace
}  // namespace vornd::e2e
