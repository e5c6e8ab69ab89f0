// SPDX-License-Identifier: GPL-2.0-or-later
// The configuration dump: the layout, the value formats and the masking of secrets.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "config/dump.h"
#include "config_fixture.h"
#include "support/run_vornd.h"

namespace vornd::test {
namespace {

// Loads a configuration, has dump_config write it to a memory stream and compares the text. A dump
// entry is a keyword padded to a fixed column with its value after it, and list values follow on
// lines indented by four blanks; the helpers here take that layout apart again. Most cases are
// table rows that pair configuration lines with the printed value of one keyword. Others check
// that no password shows up in the text, and the last ones run the daemon itself with -d and look
// at its exit status and output.
std::string dump_text(const config_set& cfg) {
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* out = ::open_memstream(&data, &size);
    dump_config(out, cfg);
    // The stream must be closed before data and size are read, since they are brought up to date
    // only by a flush or a close.
    std::fclose(out);
    std::string text(data, size);
    // open_memstream allocates the buffer with malloc and leaves it to the caller, even after the
    // close.
    std::free(data);
    return text;
}

// The value printed for a keyword: the rest of its line and any indented lines after it.
std::string value_of(const std::string& dump, const std::string& keyword) {
    // The value starts after 24 columns and one blank: "tzoff" gets 19 blanks of padding plus one.
    // The size test keeps the unsigned subtraction from wrapping for a longer keyword. Matching
    // the whole head also keeps "hold" from matching "hold-skipped".
    std::string head = keyword + std::string(keyword.size() < 24 ? 24 - keyword.size() : 0, ' ') + " ";
    std::istringstream in(dump);
    std::string value;
    bool found = false;
    for (std::string line; std::getline(in, line);) {
        if (found && line.starts_with("    ")) {
            // Each indented line is joined with a line end in front, so a list whose keyword line
            // is otherwise empty gives a value that begins with "\n".
            value += "\n" + line;
        } else if (found) {
            break;
        } else if (line.starts_with(head)) {
            found = true;
            value = line.substr(head.size());
        }
    }
    // The marker tells an absent keyword from one that is printed with an empty value.
    return found ? value : "<missing>";
}

std::string with_root(std::string text, const std::string& root) {
    // Looks for "@/" and not for "@" alone, because printed addresses such as 2:5020/1@fidonet
    // must stay intact. Just the "@" is replaced, so the slash remains as the path separator. The
    // root must not contain "@/" itself, or the search would keep finding it.
    for (std::size_t at; (at = text.find("@/")) != std::string::npos;) text.replace(at, 1, root);
    return text;
}

class dump_test : public config_test {
protected:
    std::string dump(const std::string& lines) {
        load_result r = load(lines);
        // An ASSERT macro cannot be used in a function that returns a value. After a failed load
        // the empty string makes value_of report "<missing>".
        EXPECT_NE(r.cfg, nullptr) << r.log;
        return r.cfg ? dump_text(*r.cfg) : std::string();
    }
};

TEST_F(dump_test, lists_every_keyword_once_in_table_order) {
    std::string text = dump("");
    std::istringstream in(text);
    std::vector<std::string> keywords;
    // Indented lines continue the entry above them, so they are not counted as keywords.
    for (std::string line; std::getline(in, line);)
        if (!line.starts_with("    ")) keywords.push_back(line.substr(0, line.find(' ')));
    // Stops the test on a wrong count, as the lines below index into the list. A keyword added to
    // the table changes this count and may shift the positions checked here.
    ASSERT_EQ(keywords.size(), 81u);
    EXPECT_EQ(keywords.front(), "include");
    EXPECT_EQ(keywords[1], "passwords");
    EXPECT_EQ(keywords[29], "node");
    EXPECT_EQ(keywords[73], "limit-rate");
    EXPECT_EQ(keywords[78], "tls-ca-file");
    EXPECT_EQ(keywords[79], "status-listen");
    EXPECT_EQ(keywords.back(), "status-token");
    EXPECT_NE(text.find("\nloglevel                 4\n"), std::string::npos) << text;
}

// The lines follow the base configuration, and the printed text is the full value as value_of
// returns it. "@/" is replaced in the printed text alone, not in the lines.
struct format_case {
    const char* lines;
    const char* keyword;
    const char* printed;
};

// Takes WithParamInterface and not TestWithParam, because dump_test already brings in
// testing::Test and a second copy of that base would be ambiguous.
class dump_formats : public dump_test, public testing::WithParamInterface<format_case> {};

TEST_P(dump_formats, print_values_as_held) {
    EXPECT_EQ(value_of(dump(GetParam().lines), GetParam().keyword), with_root(GetParam().printed, tree.root()));
}

// Intervals are broken into units, so 90 prints as 1m30s and 1209600 as 2w. Passwords are masked
// one by one: a,-,c gives ***,-,***, and a single one gives a single ***. Nodes are sorted by
// number and not as text, which puts 2:5020/2.1 before 2:5020/10, and the defnode entry comes
// first as 0:0/0. Keywords that share one ordered list, such as zallow and zdeny, print it once,
// and the other entry refers to it.
INSTANTIATE_TEST_SUITE_P(
    all, dump_formats,
    testing::Values(
        format_case{"", "hold-skipped", "1h"},
        format_case{"", "umask", "007"},
        format_case{"umask 0027", "umask", "027"},
        format_case{"umask 2", "umask", "002"},
        format_case{"hold-skipped 90", "hold-skipped", "1m30s"},
        format_case{"", "hold", "0s"},
        format_case{"", "login-timeout", "1m"},
        format_case{"", "login-penalty", "10 1m"},
        format_case{"login-penalty 3 90", "login-penalty", "3 1m30s"},
        format_case{"login-penalty 0", "login-penalty", "0"},
        format_case{"", "tzoff", "-1s"},
        format_case{"tzoff -3h", "tzoff", "-3h"},
        format_case{"hold 1209600", "hold", "2w"},
        format_case{"hold 1w1d1h1m1s", "hold", "1w1d1h1m1s"},
        format_case{"", "sysname", "\"Test Node\""},
        format_case{"iport 24555", "iport", "\"24555\""},
        format_case{"", "percents", "<not defined>"},
        format_case{"percents", "percents", "[yes]"},
        format_case{"", "minfree", "-1"},
        format_case{"", "passwords", "[this item cannot be displayed]"},
        format_case{"", "dont-send-empty", "[this item cannot be displayed]"},
        format_case{"", "address", "\n    2:5020/999@fidonet"},
        format_case{"domain fido alias-for fidonet", "domain", "\n    fidonet @/out/outbound 2\n    fido alias-for fidonet"},
        format_case{"", "defnode", "<not defined>"},
        format_case{"defnode *", "defnode", "[see 0:0/0@defnode]"},
        format_case{"node 2:5020/1", "node", "\n    2:5020/1@fidonet     - -,-,- f - -"},
        format_case{"node 2:5020/1 * pw c", "node", "\n    2:5020/1@fidonet     * *** c - -"},
        format_case{"node 2:5020/1 * a,-,c -nd -md -bw 10k/-", "node",
                    "\n    2:5020/1@fidonet     * ***,-,*** f - - -nr -nd -md -bw 10k/-"},
        format_case{"node 2:5020/1 - - - - - -nomd -hc -noproxy -sip -bw 50%%/3M", "node",
                    "\n    2:5020/1@fidonet     - -,-,- f - - -nomd -hc -noproxy -sip -bw 50%/3M"},
        format_case{"defnode * -ip", "node", "\n    0:0/0@defnode        * -,-,- f - - -ip"},
        // By address, whatever the order of the lines.
        format_case{"node 2:5020/10\nnode 1:5020/1\nnode 2:5020/2.1\nnode 2:5020/2\ndefnode -", "node",
                    "\n    0:0/0@defnode        - -,-,- f - -"
                    "\n    1:5020/1@fidonet     - -,-,- f - -"
                    "\n    2:5020/2@fidonet     - -,-,- f - -"
                    "\n    2:5020/2.1@fidonet   - -,-,- f - -"
                    "\n    2:5020/10@fidonet    - -,-,- f - -"},
        format_case{"flag !/f *.pkt\nexec cmd *.zip", "flag", "\n    [Imm] \"/f\" on \"*.pkt\""},
        format_case{"flag !/f *.pkt\nexec cmd *.zip", "exec", "\n    \"cmd\" on \"*.zip\""},
        format_case{"ftrans a b", "ftrans", "\n    \"a\" => \"b\""},
        format_case{"inboundcase mixed", "inboundcase", "mixed"},
        format_case{"skip all 100 *.zip\nskip secure !0 *.exe\nskip - *.pkt", "skipmask",
                    "\n    all  100 \"*.zip\"\n    secure !0 \"*.exe\"\n    all  -1 \"*.pkt\""},
        format_case{"overwrite *.tic", "overwrite", "\n    \"*.tic\""},
        format_case{"hide-aka 2:5020/999 !1:*", "hide-aka", "\n    [see present-aka]"},
        format_case{"hide-aka 2:5020/999 !1:*\npresent-aka 2:5020/999 2:*", "present-aka",
                    "\n    hide-aka 2:5020/999@fidonet !1:*\n    present-aka 2:5020/999@fidonet  2:*"},
        format_case{"zallow *.txt\nzdeny *.zip", "zallow", "\n    zallow *.txt\n    zdeny *.zip"},
        format_case{"zdeny *.zip", "zdeny", "\n    [see zallow]"},
        format_case{"limit-rate listed 10k *.zip\nlimit-rate 1000 *", "limit-rate",
                    "\n    listed 10k \"*.zip\"\n    all 1000 \"*\""},
        format_case{"", "check-pkthdr", "<disabled>"},
        format_case{"check-pkthdr unsecure .bad", "check-pkthdr", "unsecure bad"},
        format_case{"share 2:5020/100 2:5020/1 2:5020/2", "share",
                    "\n    2:5020/100@fidonet 2:5020/1@fidonet 2:5020/2@fidonet"}));

// The main file is listed before the file it includes.
TEST_F(dump_test, the_include_entry_lists_the_watched_files) {
    std::string inc = tree.write("inc.conf", "sysop x\n");
    EXPECT_EQ(value_of(dump("include " + inc), "include"), "\n    " + tree.path("main.conf") + "\n    " + inc);
}

TEST_F(dump_test, shows_no_secret_anywhere) {
    // Node 3 appears in the password file alone, so its secrets reach the dump by another way than
    // those of the node line.
    std::string pw = tree.write("pw", "2:5020/3 filesecret,filepkt\n");
    std::string text = dump("passwords " + pw +
                            "\nnode 2:5020/1 * linesecret,linepkt,lineout\n"
                            "proxy proxy.example:3128/user/proxysecret\n"
                            "socks socks.example:1080/suser/sockssecret\n");
    // Each secret is a different string, so a failure names the one that was printed.
    for (const char* secret : {"filesecret", "filepkt", "linesecret", "linepkt", "lineout", "proxysecret",
                               "sockssecret"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
    EXPECT_EQ(value_of(text, "proxy"), "\"proxy.example:3128/user/***\"");
    EXPECT_EQ(value_of(text, "socks"), "\"socks.example:1080/suser/***\"");
    // The file gives two passwords, yet three masks are expected for the node.
    EXPECT_NE(text.find("2:5020/3@fidonet     - ***,***,*** f - -"), std::string::npos) << text;
}

struct mask_case {
    const char* text;
    const char* masked;
};

// In the proxy rows the password is the third part, but with five or more parts it is the third
// from the end. So in p/us/er/pw/host/domain the user name is us/er and the fourth part is masked.
// In the socks rows all text after the second slash is the password, slashes included, so pw/more
// becomes one ***. A missing or empty password is left as it is and gets no mask.
TEST(masked_accounts, hide_only_the_password) {
    const mask_case proxies[] = {
        {"proxy.example:3128", "proxy.example:3128"},
        {"proxy.example:3128/user", "proxy.example:3128/user"},
        {"proxy.example:3128/user/", "proxy.example:3128/user/"},
        {"proxy.example:3128/user/pw", "proxy.example:3128/user/***"},
        {"p/user/pw/host", "p/user/***/host"},
        {"p/user/pw/host/domain", "p/user/***/host/domain"},
        {"p/us/er/pw/host/domain", "p/us/er/***/host/domain"},
    };
    for (const mask_case& c : proxies) EXPECT_EQ(masked_proxy(c.text), c.masked) << c.text;
    const mask_case socks[] = {
        {"socks.example", "socks.example"},
        {"socks.example/", "socks.example/"},
        {"socks.example/user", "socks.example/user"},
        {"socks.example/user/pw/more", "socks.example/user/***"},
    };
    for (const mask_case& c : socks) EXPECT_EQ(masked_socks(c.text), c.masked) << c.text;
}

TEST_F(dump_test, the_daemon_prints_the_dump_and_exits_0) {
    std::string conf = tree.write("main.conf", base() + "node 2:5020/1 * topsecret\n");
    run_result r = run_vornd({"-d", conf});
    EXPECT_EQ(r.status, 0) << r.err;
    // The keyword line ends in a blank, since the padding and the separating blank are written
    // even when the values are on the lines below.
    EXPECT_NE(r.out.find("node                     \n    2:5020/1@fidonet     * *** f - -\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("topsecret"), std::string::npos);
}

TEST_F(dump_test, the_daemon_aborts_on_a_configuration_error) {
    std::string conf = tree.write("main.conf", base() + "timeout 0\n");
    run_result r = run_vornd({"-d", conf});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(conf + ": line 8: 0: incorrect value"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("error in configuration, aborting"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vornd::test

namespace vornd::test {
namespace {

TEST(example_configuration, loads_and_dumps_from_a_tree_with_its_state_directories) {
    temp_tree tree;
    // The directories must exist before the run, because a configured inbound directory that is
    // missing fails the load.
    for (const char* dir : {"state/inbound", "state/inbound-insecure", "state/tmp", "state/outbound", "state/log"})
        tree.mkdir(dir);
    run_result r = run_vornd({"-d", std::string(VORND_SOURCE_DIR) + "/examples/vornd.conf"}, {}, tree.root());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("iport                    \"24555\""), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("change-me"), std::string::npos);
}

}  // namespace
}  // namespace vornd::test
