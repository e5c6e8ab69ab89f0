// SPDX-License-Identifier: GPL-2.0-or-later
// The reader: words, quotes, escapes, environment references, long and odd lines,
// includes and their depth, the password file and the checks after the files are read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "config/nodes.h"
#include "config/reader.h"
#include "config_fixture.h"

namespace vornd::test {
namespace {

TEST_F(config_test, quotes_group_words_and_hash_starts_a_comment_only_at_a_word_start) {
    load_result r = load_text(
        "sysname \"My Node\"   # the rest is a comment\n"
        "sysop My#Node\n"
        "location ab\"c d\"e\n"
        "nodeinfo \"\"x\n"
        "domain fidonet " + tree.path("out/outbound") + " 2\n"
        "   # an indented comment line\n"
        "\n"
        "address 2:5020/999\n");
    ASSERT_NE(r.cfg, nullptr) << r.log;
    EXPECT_EQ(r.cfg->sysname, "My Node");
    // A hash inside a word is an ordinary character.
    EXPECT_EQ(r.cfg->sysop, "My#Node");
    // Quotes may open and close within a word: ab, the quoted c d and e join to one word, space
    // included.
    EXPECT_EQ(r.cfg->location, "abc de");
    // Empty quotes add nothing to the word they stand in.
    EXPECT_EQ(r.cfg->nodeinfo, "x");
}

// A word as it stands in the file and the text it must be read as. Both are C++ literals, so a
// backslash in the file is written twice here.
struct escape_case {
    const char* written;
    const char* read;
};

class escapes : public config_test, public testing::WithParamInterface<escape_case> {};

TEST_P(escapes, stand_for_their_characters) {
    load_result r = load(std::string("location ") + GetParam().written + "\n");
    ASSERT_NE(r.cfg, nullptr) << r.log;
    EXPECT_EQ(r.cfg->location, GetParam().read);
}

// A single backslash in a path is not kept: \f becomes a form feed and \i, which is no known
// escape, just i. Doubled backslashes and forward slashes give the path as meant. \x41 is
// hexadecimal and \101 octal, both 65, the letter A. An escaped quote does not open a quoted part,
// and an escaped space does not end the word.
INSTANTIATE_TEST_SUITE_P(all, escapes,
                         testing::Values(escape_case{"C:\\fido\\in", "C:\fidoin"},
                                         escape_case{"C:\\\\fido\\\\in", "C:\\fido\\in"},
                                         escape_case{"C:/fido/in", "C:/fido/in"},
                                         escape_case{"\\x41\\101\\t.", "AA\t."},
                                         escape_case{"\\E[1m", "\x1b[1m"},
                                         escape_case{"say\\\"hi\\\"", "say\"hi\""},
                                         escape_case{"a\\ b", "a b"}));

TEST_F(config_test, environment_references_are_replaced) {
    ::setenv("VORND_TEST_INBOUND", tree.path("in").c_str(), 1);
    ::unsetenv("VORND_TEST_UNSET");
    // The variable is set in upper case and written in lower case here, and is still found.
    load_result r = load("inbound-nonsecure %vornd_test_inbound%\n"
                         "location %VORND_TEST_UNSET%/in\n"
                         "sysop 100%%\n");
    ASSERT_NE(r.cfg, nullptr) << r.log;
    EXPECT_EQ(r.cfg->inbound_nonsecure, tree.path("in"));
    // An unset variable is replaced by nothing, and the load goes on.
    EXPECT_EQ(r.cfg->location, "/in");
    // Two percent signs stand for one and start no reference.
    EXPECT_EQ(r.cfg->sysop, "100%");
}

// The keyword counts as a word. Of the 71 words here 64 are kept: nolog and the masks m0 to m62,
// which makes 63 masks.
TEST_F(config_test, sixty_four_words_or_more_warn_and_the_rest_is_ignored) {
    std::string masks;
    for (int i = 0; i < 70; ++i) masks += " m" + std::to_string(i);
    load_result r = load("nolog" + masks + "\n");
    ASSERT_NE(r.cfg, nullptr) << r.log;
    EXPECT_TRUE(has(r.log, "line 8: warning: more then 64 words on line will be ignored")) << r.log;
    EXPECT_EQ(r.cfg->nolog.size(), 63u);
    EXPECT_EQ(r.cfg->nolog.back(), "m62");
}

// The other side of the limit: nolog and 62 masks are 63 words, one below the number that brings
// the warning.
TEST_F(config_test, sixty_three_words_load_without_a_warning) {
    std::string masks;
    for (int i = 0; i < 62; ++i) masks += " m" + std::to_string(i);
    load_result r = load("nolog" + masks + "\n");
    ASSERT_NE(r.cfg, nullptr) << r.log;
    EXPECT_FALSE(has(r.log, "more then")) << r.log;
    EXPECT_EQ(r.cfg->nolog.size(), 62u);
}

TEST_F(config_test, a_line_longer_than_1024_characters_is_read_in_pieces) {
    // The first piece ends inside the mask; the second piece starts a new line.
    std::string line = "nolog " + std::string(1018, 'a') + "sysop2 x\n";
    // The keyword with its space is 6 characters and the mask 1018, together exactly 1024, so
    // sysop2 becomes the first word of the next piece.
    load_result r = load(line);
    EXPECT_EQ(r.cfg, nullptr);
    EXPECT_TRUE(has(r.log, "line 9: sysop2: unknown keyword")) << r.log;
}

TEST_F(config_test, odd_input_never_reads_past_the_line) {
    // Some of these may load and some may fail; what counts is that the reader comes back from
    // each. The text with the NUL byte is given its length of 13, as it would otherwise end at
    // that byte.
    const std::string odd[] = {
        "location x\\",                                      // backslash at the very end
        "location \\x",                                      // \x without digits
        "location %" + std::string(5000, 'N'),               // a long, unterminated reference
        "location \"unterminated quote",
        std::string("location a\0b\n", 13),                   // a NUL byte inside a line
        std::string(100000, '"'),                            // one huge line of quotes
        "nolog" + std::string(3000, ' ') + "x",              // separators beyond a piece
    };
    for (const std::string& line : odd) {
        load_result r = load(line);  // no trailing line end
        (void)r;
    }
    load_result last = load("location x\\");
    ASSERT_NE(last.cfg, nullptr) << last.log;
    // A backslash with nothing after it has no character to escape and is kept as it is.
    EXPECT_EQ(last.cfg->location, "x\\");
}

TEST_F(config_test, includes_are_read_in_place_and_watched) {
    std::string inc = tree.write("inc.conf", "sysop Included\nlocation Inside\n");
    load_result r = load("include " + inc + "\nlocation After\n");
    ASSERT_NE(r.cfg, nullptr) << r.log;
    EXPECT_EQ(r.cfg->sysop, "Included");
    // The include is read where it stands, so the later line of the main file replaces the
    // location set inside it.
    EXPECT_EQ(r.cfg->location, "After");
    // The files are listed in the order they were opened, the main file first.
    ASSERT_EQ(r.cfg->watched_files.size(), 2u);
    EXPECT_EQ(r.cfg->watched_files[0].path, tree.path("main.conf"));
    EXPECT_EQ(r.cfg->watched_files[1].path, inc);
    // The modification time is recorded as well, so that a later change of the file can be
    // noticed.
    EXPECT_NE(r.cfg->watched_files[1].mtime, 0);
}

TEST_F(config_test, an_error_in_an_include_names_that_file_and_the_main_file_line_after_it) {
    std::string inc = tree.write("inc.conf", "sysop ok\n\nbogus-word\n");
    load_result r = load("include " + inc + "\n");
    EXPECT_EQ(r.cfg, nullptr);
    EXPECT_TRUE(has(r.log, inc + ": line 3: bogus-word: unknown keyword")) << r.log;

    std::string good = tree.write("good.conf", "sysop ok\n");
    r = load("include " + good + "\ntimeout 0\n");
    EXPECT_EQ(r.cfg, nullptr);
    EXPECT_TRUE(has(r.log, tree.path("main.conf") + ": line 9: 0: incorrect value")) << r.log;
}

TEST_F(config_test, eight_nested_includes_load_and_the_ninth_fails) {
    // level0 includes level1 ... includes level8.
    auto chain = [&](int depth) {
        for (int i = depth; i >= 1; --i) {
            std::string next = i < depth ? "include " + tree.path("level" + std::to_string(i + 1)) + "\n" : "";
            tree.write("level" + std::to_string(i), "sysop Level" + std::to_string(i) + "\n" + next);
        }
        return load("include " + tree.path("level1") + "\n");
    };
    load_result eight = chain(8);
    ASSERT_NE(eight.cfg, nullptr) << eight.log;
    // The sysop line comes before the include in each file, so the deepest file is the last to set
    // it.
    EXPECT_EQ(eight.cfg->sysop, "Level8");
    // The main file and the eight included ones.
    EXPECT_EQ(eight.cfg->watched_files.size(), 9u);

    load_result nine = chain(9);
    EXPECT_EQ(nine.cfg, nullptr);
    // The error is reported where the ninth include is written, in level8, and not in the file
    // that would have been opened.
    EXPECT_TRUE(has(nine.log, tree.path("level8") + ": line 2: too many nested include commands")) << nine.log;
}

// The limit on nesting is what ends the loop: the file is reported with the same message as a
// chain that is too deep.
TEST_F(config_test, a_file_that_includes_itself_fails) {
    std::string self = tree.path("self.conf");
    tree.write("self.conf", "include " + self + "\n");
    load_result r = load("include " + self + "\n");
    EXPECT_EQ(r.cfg, nullptr);
    EXPECT_TRUE(has(r.log, "too many nested include commands")) << r.log;
}

// The keywords whose lines are taken out of the basic settings, and the message expected for it.
struct missing_case {
    std::vector<const char*> dropped;
    const char* message;
};

class required_settings : public config_test, public testing::WithParamInterface<missing_case> {};

TEST_P(required_settings, must_be_present) {
    std::string text = base();
    for (const char* keyword : GetParam().dropped) {
        // Takes the first place where the keyword is followed by a space, so in the basic settings
        // that place has to be the start of the keyword's own line. The erase below runs from
        // there through the line end.
        std::size_t at = text.find(std::string(keyword) + " ");
        ASSERT_NE(at, std::string::npos);
        text.erase(at, text.find('\n', at) + 1 - at);
    }
    // Without a domain line the address is missing as well in this case, and that would be
    // reported first. An address with its domain written out gets past that check to the one for
    // domains.
    if (std::string(GetParam().message).find("domain") != std::string::npos)
        text += "address 2:5020/1@fidonet\n";
    load_result r = load_text(text);
    EXPECT_EQ(r.cfg, nullptr);
    // About the file as a whole: it names the main file and no line.
    EXPECT_TRUE(has(r.log, tree.path("main.conf") + ": " + GetParam().message + "\n")) << r.log;
}

// With sysop and nodeinfo both missing, the message names sysop: one missing setting is reported,
// not the whole list.
INSTANTIATE_TEST_SUITE_P(
    all, required_settings,
    testing::Values(missing_case{{"nodeinfo"}, "'nodeinfo' must be defined"},
                    missing_case{{"sysop", "nodeinfo"}, "'sysop' must be defined"},
                    missing_case{{"sysname"}, "'sysname' must be defined"},
                    missing_case{{"location"}, "'location' must be defined"},
                    missing_case{{"address"}, "your address should be defined"},
                    missing_case{{"address", "domain"}, "at least one domain should be defined"}));

// The word password at the start of a line is optional and may be in any case. A line without a
// password, a comment and a line with a bad address add no node, and none of them fails the load.
TEST_F(config_test, password_file_lines_add_nodes_and_the_first_password_wins) {
    std::string pw = tree.write("passwords",
                                "password 2:5020/1 one\n"
                                "2:5020/2 two,pkt,out\n"
                                "2:5020/3\n"
                                "# 2:5020/4 comment\n"
                                "not-an-address secret\n"
                                "PASSWORD 2:5020/5 five\n"
                                "2:5020/5 again\n"
                                "2:5020/6 six\n");
    load_result r = load("node 2:5020/6 host.example first\npasswords " + pw + "\n");
    ASSERT_NE(r.cfg, nullptr) << r.log;
    const config_set& c = *r.cfg;
    // Returns null for an address without an entry and adds nothing, so the count of entries below
    // is not disturbed.
    auto at = [&](int node) {
        ftn_address a{"fidonet", 2, 5020, node, 0};
        auto it = c.nodes.index.find(node_index_key(a));
        return it == c.nodes.index.end() ? nullptr : it->second;
    };
    ASSERT_NE(at(1), nullptr);
    EXPECT_EQ(at(1)->password, "one");
    EXPECT_EQ(at(1)->packet_password, "one");
    EXPECT_EQ(at(1)->listed, 2);
    // The index is read directly here, so the host list is still empty and not yet "-".
    EXPECT_TRUE(at(1)->hosts.empty());
    EXPECT_EQ(at(2)->packet_password, "pkt");
    EXPECT_EQ(at(2)->out_password, "out");
    EXPECT_EQ(at(3), nullptr);
    EXPECT_EQ(at(4), nullptr);
    EXPECT_EQ(at(5)->password, "five");
    EXPECT_EQ(at(6)->password, "first");
    // Node 6 has a node line, so the password file changes neither its password nor the mark of
    // where it came from.
    EXPECT_EQ(at(6)->listed, 1);
    // Nodes 1, 2, 5 and 6; the two lines for node 5 share one entry.
    EXPECT_EQ(c.nodes.entries.size(), 4u);
    ASSERT_EQ(c.watched_files.size(), 2u);
    // The password file is watched like an included configuration file.
    EXPECT_EQ(c.watched_files[1].path, pw);
}

TEST_F(config_test, a_missing_configuration_file_is_named_without_a_line) {
    load_result r = load_file(tree.path("absent.conf"));
    EXPECT_EQ(r.cfg, nullptr);
    // The bracket is part of the expected text: the message has to follow it directly, with no
    // file name or line number in between.
    EXPECT_TRUE(has(r.log, "] cannot open configuration file " + tree.path("absent.conf") +
                               ": No such file or directory\n"))
        << r.log;
    EXPECT_FALSE(has(r.log, "<command line>")) << r.log;
    EXPECT_FALSE(has(r.log, "line 0")) << r.log;
}

TEST_F(config_test, a_missing_password_file_fails_the_load) {
    load_result r = load("passwords " + tree.path("nowhere") + "\n");
    EXPECT_EQ(r.cfg, nullptr);
    EXPECT_TRUE(has(r.log, "unable to open password file (" + tree.path("nowhere") + ")")) << r.log;
}

// On Linux a directory can be opened for reading and the error comes only with the first read, so
// a successful open does not show that there is a file to read.
TEST_F(config_test, a_directory_named_as_a_file_to_read_fails_the_load) {
    tree.mkdir("adir");
    load_result inc = load("include " + tree.path("adir") + "\n");
    EXPECT_EQ(inc.cfg, nullptr);
    EXPECT_TRUE(has(inc.log, "cannot open " + tree.path("adir") + ": ")) << inc.log;

    load_result pw = load("passwords " + tree.path("adir") + "\n");
    EXPECT_EQ(pw.cfg, nullptr);
    EXPECT_TRUE(has(pw.log, "unable to open password file (" + tree.path("adir") + ")")) << pw.log;
}

TEST_F(config_test, node_boxes_must_exist_and_the_outbox_must_not_be_the_outbound) {
    tree.mkdir("box");
    // A node line and the message it must bring. In the fields after the address, dashes leave out
    // the hosts, the password and, in the last case, the outbox, so that the next word is the
    // inbox.
    struct box_case {
        std::string line;
        std::string message;
    } cases[] = {
        {"node 2:5020/1 - - f " + tree.path("nobox"),
         "Outbox for " + tree.path("nobox") + " does not exist (link 2:5020/1@fidonet)"},
        {"node 2:5020/1 - - f " + tree.path("out/outbound"),
         "Outbox cannot point to outbound! (link 2:5020/1@fidonet)"},
        {"node 2:5020/1 - - f " + tree.path("OUT/OUTBOUND"),
         "Outbox for " + tree.path("OUT/OUTBOUND") + " does not exist"},
        {"node 2:5020/1 - - f - " + tree.path("noinbox"),
         "Inbox for " + tree.path("noinbox") + " does not exist (link 2:5020/1@fidonet)"},
    };
    // The outbound has to exist here, or its case would fail as a missing directory before the
    // comparison with the outbound. The upper-case spelling is not created and counts as a
    // different, missing path.
    tree.mkdir("out/outbound");
    for (const box_case& c : cases) {
        load_result r = load(c.line + "\n");
        EXPECT_EQ(r.cfg, nullptr) << c.line;
        EXPECT_TRUE(has(r.log, c.message)) << r.log;
    }
    // The nodes are checked by address: the first that fails is the lowest address.
    load_result two = load("node 2:5020/9 - - f " + tree.path("nobox9") + "\nnode 2:5020/3 - - f " +
                           tree.path("nobox3") + "\n");
    EXPECT_EQ(two.cfg, nullptr);
    EXPECT_TRUE(has(two.log, "Outbox for " + tree.path("nobox3") + " does not exist")) << two.log;
    EXPECT_FALSE(has(two.log, "nobox9")) << two.log;

    // Outbox and inbox may be the same directory. The slash after the outbox is cut, as the stored
    // path below shows.
    load_result ok = load("node 2:5020/1 - - f " + tree.path("box") + "/ " + tree.path("box") + "\n");
    ASSERT_NE(ok.cfg, nullptr) << ok.log;
    EXPECT_EQ(ok.cfg->nodes.entries[0]->outbox, tree.path("box"));
}

TEST_F(config_test, inbound_and_temp_inbound_must_share_a_file_system) {
    // The test needs a directory on a device other than that of the test tree. Where /dev/shm
    // cannot be examined or is on the same device, it is skipped.
    struct stat here{}, shm{};
    if (::stat(tree.root().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
        GTEST_SKIP() << "no second file system to test with";
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char templ[] = "/dev/shm/vornd-cfg-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    std::string other = templ;
    load_result r = load("temp-inbound " + other + "\n");
    EXPECT_EQ(r.cfg, nullptr);
    // Both directories are named.
    EXPECT_TRUE(has(r.log, "Inbound and temp-inbound must be in the same partition (" + tree.path("in") + " and " +
                               other + ")"))
        << r.log;

    // The temporary directory is now beside the inbound, so the first check passes and the one for
    // the nonsecure inbound is reached.
    r = load("temp-inbound " + tree.path("in") + "\ninbound-nonsecure " + other + "\n");
    EXPECT_EQ(r.cfg, nullptr);
    EXPECT_TRUE(has(r.log, "Unsecure-inbound and temp-inbound must be in the same partition (" + other + " and " +
                               tree.path("in") + ")"))
        << r.log;

    // Both general inbounds are in order this time, which leaves the node's own inbox as the one
    // on the other device; the message names the link instead of the directories.
    r = load("temp-inbound " + tree.path("in") + "\nnode 2:5020/1 - - f - " + other + "\n");
    EXPECT_EQ(r.cfg, nullptr);
    EXPECT_TRUE(has(r.log, "Inbox and temp-inbound must be in the same partition (link 2:5020/1@fidonet)"))
        << r.log;
    ::rmdir(other.c_str());
}

}  // namespace
}  // namespace vornd::test
