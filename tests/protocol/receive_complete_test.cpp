// SPDX-License-Identifier: GPL-2.0-or-later
#include "inbound/complete.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "support/log_capture.h"
#include "config/nodes.h"
#include "inbound/partial.h"
#include "protocol/receive_fixture.h"

namespace vornd {
namespace {

namespace fs = std::filesystem;
using test::files_in;

// Checks the last step of receiving: a finished partial moves into the inbound under a name that
// may have to change. The tests offer a file, send its bytes in one data frame, then compare the
// inbound, the partial directory, the queued messages and the log. A handler result of 1 means the
// file was taken, 0 that the session ends. Configuration and session last for a whole test, so
// loops that reuse names empty the inbound between cases.
class CompleteTest : public test::receive_test {
protected:
    // Receives a whole file through M_FILE and one data frame; gives the handler's
    // result for the frame.
    int receive(const std::string& name, const std::string& bytes)
    {
        // An offer that was refused or left no open file is reported here, and the -1 then fails
        // the caller's comparison with 1 before it looks at the inbound.
        if (offer(name, bytes.size()) != 1 || !s.in.file) {
            ADD_FAILURE() << "offer of " << name << " not taken";
            return -1;
        }
        int rc = data(bytes);
        take_messages();
        return rc;
    }

    // A type 2 packet header from zone:net/node (zone and point through the 2+
    // capability word when zone is not -1).
    static std::string packet(int zone, int net, int node, int point = 0, int version = 2)
    {
        unsigned char h[58] = {};
        // Stores a 16-bit value low byte first: net 5020 is 0x139C, so byte 20 becomes 9C and byte
        // 21 becomes 13.
        auto put = [&](int at, int v) {
            h[at] = static_cast<unsigned char>(v & 0xFF);
            h[at + 1] = static_cast<unsigned char>((v >> 8) & 0xFF);
        };
        put(0, node);
        put(18, version);
        put(20, net);
        if (zone != -1) {
            // The word at 40 repeats the one at 44 with its bytes swapped, 00 01 against 01 00.
            // With zone -1 both stay zero, and so do zone and point.
            put(44, 1);
            put(40, 0x0100);
            put(46, zone);
            put(50, point);
        }
        return std::string(reinterpret_cast<char*>(h), sizeof h) + "message body";
    }

    std::vector<std::string> inbound() const { return files_in(cfg.inbound); }
};

// The last character is raised by one, 9 being followed by a. A z cannot rise, so the character to
// its left does: txz becomes tyz. Packets and arcmail keep their extension and change the part
// before it. Taken variants are skipped, so abc passes abd and becomes abe.
TEST_F(CompleteTest, TakenNamesGetTheNextFreeVariant)
{
    struct variant_case { const char* name; std::vector<std::string> present; const char* stored; };
    std::vector<variant_case> cases = {
        {"readme.txt", {"readme.txt"}, "readme.txu"},
        {"readme.txz", {"readme.txz"}, "readme.tyz"},
        {"0000abcd.pkt", {"0000abcd.pkt"}, "0000abce.pkt"},
        {"00000001.mo0", {"00000001.mo0"}, "00000002.mo0"},
        {"00000009.mo0", {"00000009.mo0"}, "0000000a.mo0"},
        {"0000000z.mo0", {"0000000z.mo0"}, "0000001z.mo0"},
        {"abc", {"abc", "abd"}, "abe"},
    };
    cfg.overwrite = {"*.pkt", "*.mo?"};  // never for packets and arcmail
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& p : c.present) tree.write("in/" + p, "old");
        ASSERT_EQ(receive(c.name, "new data"), 1);
        EXPECT_EQ(test::read_file(cfg.inbound + "/" + c.stored), "new data");
        for (const auto& p : c.present) EXPECT_EQ(test::read_file(cfg.inbound + "/" + p), "old");
        fs::remove_all(cfg.inbound);
        tree.mkdir("in");
    }
}

TEST_F(CompleteTest, TwoPacketsOfOneNameBothSurvive)
{
    ASSERT_EQ(receive("0000abcd.pkt", "first"), 1);
    ASSERT_EQ(receive("0000abcd.pkt", "second"), 1);
    ASSERT_EQ(receive("0000abcd.pkt", "third!!"), 1);  // "first" again would be already there
    // The second file moves on one name; the third finds both abcd and abce taken and ends at
    // abcf.
    EXPECT_EQ(inbound(), (std::vector<std::string>{"0000abcd.pkt", "0000abce.pkt", "0000abcf.pkt"}));
    EXPECT_EQ(test::read_file(cfg.inbound + "/0000abcd.pkt"), "first");
    EXPECT_EQ(test::read_file(cfg.inbound + "/0000abcf.pkt"), "third!!");
    EXPECT_EQ(s.files_received, 3);
}

TEST_F(CompleteTest, NoFreeVariantLeavesTheDataInThePartial)
{
    test::log_capture log;
    tree.write("in/z", "old");  // "z" has no next letter and nothing to its left
    // Calls offer() and data() directly, because receive() would discard the error message and the
    // path of the partial is needed afterwards.
    ASSERT_EQ(offer("z", 3), 1);
    std::string dt = s.in.path;
    EXPECT_EQ(data("new"), 0);  // the session ends
    auto msgs = take_messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], (test::queued{M_ERR, "Local error saving file"}));
    EXPECT_EQ(test::read_file(cfg.inbound + "/z"), "old");
    EXPECT_EQ(test::read_file(dt), "new");
    EXPECT_TRUE(file_exists(partial_sibling(dt, ".hr")));
    EXPECT_NE(log.text().find("cannot rename z to it's realname in " + cfg.inbound + "! (data stored in " + dt + ")"),
              std::string::npos)
        << log.text();
}

// Without the overwrite mask this name would be stored as readme.txu. With it the old file is
// replaced, although both contents are three bytes long.
TEST_F(CompleteTest, OverwriteReplacesAnOlderFile)
{
    test::log_capture log;
    cfg.overwrite = {"*.txt"};
    tree.write("in/readme.txt", "old");
    ASSERT_EQ(receive("readme.txt", "new"), 1);
    EXPECT_EQ(inbound(), std::vector<std::string>{"readme.txt"});
    EXPECT_EQ(test::read_file(cfg.inbound + "/readme.txt"), "new");
    EXPECT_NE(log.text().find("readme.txt -> " + cfg.inbound + "/readme.txt (overwrited)"),
              std::string::npos);
}

// Mode 1 gives upper case, 2 lower case and 3 a capital at the start of each part. Mode 0 keeps
// the case, but \x20 is still decoded to a space and the colon becomes an underscore.
TEST_F(CompleteTest, NamesTakeTheConfiguredCase)
{
    struct case_row { int mode; const char* net; const char* stored; };
    for (const auto& c : std::vector<case_row>{{1, "readme.txt", "README.TXT"},
                                               {2, "ReadMe.TXT", "readme.txt"},
                                               {3, "README.TXT", "Readme.Txt"},
                                               {0, "a\\x20b", "a b"},
                                               {0, "c:foo", "c_foo"}}) {
        SCOPED_TRACE(c.net);
        cfg.inboundcase = c.mode;
        ASSERT_EQ(receive(c.net, "x"), 1);
        EXPECT_TRUE(file_exists(cfg.inbound + "/" + c.stored));
        fs::remove_all(cfg.inbound);
        tree.mkdir("in");
    }
}

TEST_F(CompleteTest, HostileNamesLandInsideTheInbound)
{
    // Some names carry their slashes, dots or zero bytes as \x escapes, so a check made only
    // before decoding would miss them.
    std::vector<std::string> names = {
        "../../x", "/etc/passwd", "..\\x2f..\\x2fescape", "\\x2e\\x2e\\x2e", "..", ".",
        "a\\x00b", "a\\x0ab\\x1b", "C:\\x5cwindows", "a\\x2fb", std::string(250, 'n') + ".pkt",
        std::string(300, 'q'),
    };
    // The inbound two levels down, so that wherever "../" names lead they stay in this
    // test's own tree, where nothing else writes: each place is checked empty first.
    cfg.inbound = tree.mkdir("deep/er/in");
    // The session holds its own inbound path, so it has to be changed along with the
    // configuration.
    s.inbound = cfg.inbound;
    const std::vector<std::string> escapes = {"deep/x", "deep/escape", "deep/er/x", "deep/er/escape"};
    for (const std::string& rel : escapes) ASSERT_FALSE(file_exists(tree.path(rel))) << rel;
    auto outside_before = files_in(tree.root());
    auto deep_before = files_in(tree.path("deep")), deeper_before = files_in(tree.path("deep/er"));
    for (const auto& name : names) {
        SCOPED_TRACE(name.substr(0, 40));
        size_t before = inbound().size();
        // A different size for each, so that no name counts as already received.
        ASSERT_EQ(receive(name, std::string(before + 1, 'p')), 1);
        auto now = inbound();
        ASSERT_EQ(now.size(), before + 1);
        for (const auto& n : now) {
            EXPECT_EQ(n.find('/'), std::string::npos);
            // 255 bytes is the usual Linux limit for one file name. The name of 300 letters has to
            // be shortened to fit; the packet name is 254 bytes long.
            EXPECT_LE(n.size(), 255u);
            EXPECT_NE(n, ".");
            EXPECT_NE(n, "..");
        }
    }
    EXPECT_EQ(files_in(tree.root()), outside_before);
    EXPECT_EQ(files_in(tree.path("deep")), deep_before);
    EXPECT_EQ(files_in(tree.path("deep/er")), deeper_before);
    for (const std::string& rel : escapes) EXPECT_FALSE(file_exists(tree.path(rel))) << rel;
    // No .hr or .dt may remain, which shows that each transfer was completed and its pair removed.
    EXPECT_TRUE(test::with_extension(partial_dir(), ".hr").empty());
    EXPECT_TRUE(test::with_extension(partial_dir(), ".dt").empty());
    // The long packet name keeps its extension, so it is still a packet.
    bool long_packet = false;
    for (const auto& n : inbound())
        if (n.size() > 200 && n.ends_with(".pkt")) long_packet = true;
    EXPECT_TRUE(long_packet);
}

TEST_F(CompleteTest, HeaderCheckRenamesPacketsFromOthers)
{
    // "bad" becomes the extension of a packet that fails the check, and the type limits the check
    // to secure sessions.
    cfg.check_pkthdr = "bad";
    cfg.check_pkthdr_type = addr_secure;
    s.remote_addresses = {addr("2:5020/1")};
    struct header_row { std::string bytes; int auth; const char* stored; };
    std::vector<header_row> rows = {
        {packet(2, 5020, 2), auth_secure, "00000001.bad"},     // someone else's packet
        {packet(2, 5020, 1), auth_secure, "00000002.pkt"},     // the remote's own
        {packet(-1, 5020, 1), auth_secure, "00000003.pkt"},    // no zone: net and node
        {packet(2, 5020, 2), auth_nonsecure, "00000004.pkt"},  // the type does not apply
        {packet(2, 5020, 1, 0, 3), auth_secure, "00000005.bad"},  // not version 2
        {"short", auth_secure, "00000006.bad"},                 // no header to read
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.stored);
        s.auth_state = r.auth;
        // The file is always offered as .pkt, so a stored name ending in .bad can only come from
        // the check.
        std::string net = std::string(r.stored).substr(0, 8) + ".pkt";
        ASSERT_EQ(receive(net, r.bytes), 1);
        EXPECT_EQ(test::read_file(cfg.inbound + "/" + r.stored), r.bytes);
    }
}

TEST_F(CompleteTest, NodeOptionsForceOrStopTheHeaderCheck)
{
    cfg.check_pkthdr = "bad";
    cfg.check_pkthdr_type = addr_unsecure;  // this secure session alone would not check
    s.remote_addresses = {addr("2:5020/1")};
    node_fields forced;
    forced.hc = 1;
    add_node(addr("2:5020/1"), forced, cfg);
    ASSERT_EQ(receive("00000001.pkt", packet(2, 5020, 2)), 1);
    EXPECT_TRUE(file_exists(cfg.inbound + "/00000001.bad"));

    // A second configuration is used because cfg already holds this node with the check forced on.
    // Here the type covers all sessions, so only hc = -1 can stop the check.
    config_set other;
    std::string error;
    add_domain({"fidonet", tree.path("out/outbound"), "2"}, other.domains, error);
    other.addresses = cfg.addresses;
    other.check_pkthdr = "bad";
    other.check_pkthdr_type = addr_all;
    node_fields never;
    never.hc = -1;
    add_node(addr("2:5020/1"), never, other);
    s.in = transfer_file();
    s.in.net_name = "00000002.pkt";
    std::string dest = cfg.inbound + "/00000002.pkt";
    std::string data = tree.write("tmp/data", packet(2, 5020, 2));
    // dest is passed in to be altered on a rename; it must stay as it was, though the packet names
    // node 2 and the remote is node 1.
    check_packet_header(s, "00000002.pkt", data, dest, other);
    EXPECT_EQ(dest, cfg.inbound + "/00000002.pkt");
}

TEST_F(CompleteTest, MissingPairIsALocalError)
{
    test::log_capture log;
    // Only name and size are filled in, and no partial exists for them.
    transfer_file f;
    f.net_name = "gone.zip";
    f.size = 3;
    EXPECT_EQ(complete_received_file(f, s, cfg), 0);
    EXPECT_NE(log.text().find("missing tmp file for gone.zip!"), std::string::npos);
    EXPECT_TRUE(files_in(partial_dir()).empty());  // no new pair made on the way
}

TEST_F(CompleteTest, CompletionIsLoggedAndRequestsAreCounted)
{
    test::log_capture log;
    s.remote_freq_count = 2;
    ASSERT_EQ(receive("00000001.req", "FILES\r\n"), 1);
    // A received .req lowers the number of requests the peer announced, here from 2 to 1.
    EXPECT_EQ(s.remote_freq_count, 1);
    EXPECT_NE(log.text().find("rcvd: 00000001.req (7, "), std::string::npos);
    EXPECT_NE(log.text().find(" CPS, 2:5020/9@fidonet)"), std::string::npos);
}

TEST_F(CompleteTest, TemporaryInboundElsewhere)
{
    cfg.temp_inbound = tree.path("tmp");
    ASSERT_EQ(receive("file.zip", "abc"), 1);
    EXPECT_EQ(inbound(), std::vector<std::string>{"file.zip"});
    EXPECT_TRUE(files_in(cfg.temp_inbound).empty());
}

}  // namespace
}  // namespace vornd
