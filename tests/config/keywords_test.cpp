// SPDX-License-Identifier: GPL-2.0-or-later
// The keyword handlers: every message that fails a load, the values the handlers store,
// and the defaults of a configuration that sets nothing beyond the required lines.
#include <gtest/gtest.h>

#include <functional>

#include "config_fixture.h"

namespace vornd::test {
namespace {

// Appends lines to a small valid configuration, reads the result with read_config and checks
// either the message or the stored values. Two tables carry most cases: rows of the first must
// make the load return no configuration and log an exact message, and rows of the second bring a
// function that inspects the loaded config_set. Single tests then cover defaults, duplicate
// addresses, warnings that let the load succeed and the quiet and verbose switches. Those switches
// are set outside the configuration object, so the fixture that uses them puts them back.
struct error_case {
    const char* lines;    // appended to the base configuration; "@" stands for the tree root
    const char* message;  // "@" stands for the tree root
};

// Replaces every "@", so a row of the error table cannot hold an address with a domain such as
// 2:5020/1@fidonet. The root must not contain "@" either, or the loop would find it again and not
// end.
std::string with_root(std::string text, const std::string& root) {
    for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, root);
    return text;
}

// config_test already derives from testing::Test, so the parameter comes from WithParamInterface,
// which adds no second copy of it.
class keyword_errors : public config_test, public testing::WithParamInterface<error_case> {};

TEST_P(keyword_errors, fail_the_load_with_their_message) {
    const error_case& c = GetParam();
    load_result r = load(with_root(c.lines, tree.root()) + "\n");
    EXPECT_EQ(r.cfg, nullptr) << c.lines;
    // The line after the 7 base lines is line 8: the message names it on its own line.
    EXPECT_NE(r.log.find(tree.path("main.conf") + ": line 8: " + with_root(c.message, tree.root()) + "\n"),
              std::string::npos)
        << r.log;
}

// Bounds are tried just outside the range: 127 and 32768 for oblksize, 65536 for try. For umask, 8
// is no octal digit and 01000 exceeds three octal digits. A wrong argument count reports the
// number needed whether there are too few or too many, as "sysname two words" shows. The doubled
// backslash after pid-file is one backslash once the word reader has removed the escape.
// "login-penalty 10" lacks its interval, and "login-penalty 0 60" is refused although a 0 on its
// own is accepted.
INSTANTIATE_TEST_SUITE_P(
    all, keyword_errors,
    testing::Values(
        error_case{"frobnicate 1", "frobnicate: unknown keyword"},
        error_case{"maxserver 5", "maxserver: unknown keyword, did you mean `maxservers'?"},
        error_case{"MAXSERVRES 5", "MAXSERVRES: unknown keyword, did you mean `maxservers'?"},
        error_case{"inbnd @", "inbnd: unknown keyword, did you mean `inbound'?"},
        error_case{"percents yes", "the syntax is incorrect for 'percents'"},
        error_case{"sysname two words", "1 argument(s) required"},
        error_case{"timeout 0", "0: incorrect value"},
        error_case{"timeout m", "m: expecting a time interval"},
        error_case{"timeout 5x", "5x: expecting a time interval"},
        error_case{"timeout", "1 argument(s) required"},
        error_case{"tzoff 13h", "13h: incorrect value"},
        error_case{"oblksize 127", "127: incorrect value"},
        error_case{"oblksize 32768", "32768: incorrect value"},
        error_case{"oblksize 4k", "4k: expecting a number"},
        error_case{"umask 8", "8: expecting an octal mode (such as 007)"},
        error_case{"umask 01000", "01000: expecting an octal mode (such as 007)"},
        error_case{"umask -7", "-7: expecting an octal mode (such as 007)"},
        error_case{"umask", "1 argument(s) required"},
        error_case{"maxservers -1", "-1: incorrect value"},
        error_case{"login-timeout 0", "0: incorrect value"},
        error_case{"login-penalty 10", "2 argument(s) required"},
        error_case{"login-penalty 0 60", "0: incorrect value"},
        error_case{"login-penalty 1001 60", "1001: incorrect value"},
        error_case{"login-penalty 5m 60", "5m: incorrect value"},
        error_case{"login-penalty 10 0", "0: incorrect value"},
        error_case{"login-penalty 10 soon", "soon: incorrect value"},
        error_case{"try 65536", "65536: incorrect value"},
        error_case{"zlevel 10", "10: incorrect value"},
        error_case{"inbound @/missing", "@/missing: incorrect directory"},
        error_case{"log @/logs/", "unexpected `/' at the end of filename"},
        error_case{"pid-file @\\\\", "unexpected `\\' at the end of filename"},
        error_case{"iport no-such-service-here", "no-such-service-here: bad port number"},
        error_case{"iport 99999", "iport 99999: a port number is 1 to 65535"},
        error_case{"oport 70000", "oport 70000: a port number is 1 to 65535"},
        error_case{"iport 0", "iport 0: a port number is 1 to 65535"},
        error_case{"tls-iport 0", "tls-iport 0: a port number is 1 to 65535"},
        error_case{"tls-iport 127.0.0.1:65536", "tls-iport 127.0.0.1:65536: a port number is 1 to 65535"},
        error_case{"tls-oport 100000000000000000000", "tls-oport 100000000000000000000: a port number is 1 to 65535"},
        error_case{"address", "the syntax is incorrect for 'address'"},
        error_case{"address 2:5020/1x", "2:5020/1x: the address cannot be parsed"},
        error_case{"address 5020/1", "5020/1: must be at least a 4D address"},
        error_case{"domain fidonet @/out/other 3", "fidonet: duplicate domain"},
        error_case{"inboundcase weird", "the syntax is incorrect for 'inboundcase'"},
        error_case{"dont-send-empty maybe", "the syntax is incorrect for 'dont-send-empty'"},
        error_case{"ftrans only-one", "2 argument(s) required"},
        error_case{"flag @/flag", "the syntax is incorrect for 'flag'"},
        error_case{"exec", "the syntax is incorrect for 'exec'"},
        error_case{"hide-aka 2:5020/999", "2 argument(s) required"},
        error_case{"present-aka bad! *", "bad!: the address cannot be parsed"},
        error_case{"zallow", "at least one mask expected"},
        error_case{"zdeny", "at least one mask expected"},
        error_case{"skip all *.zip", "*.zip: expecting a number"},
        error_case{"skip bogus 100 *.zip", "incorrect address type 'bogus'"},
        error_case{"skip all 100", "expecting at least one filemask"},
        error_case{"skipmask", "expecting at least one filemask"},
        error_case{"limit-rate 10x *", "syntax error near 'x'"},
        error_case{"limit-rate 10k", "expecting at least one filemask"},
        error_case{"limit-rate nobody 10k *", "incorrect address type 'nobody'"},
        error_case{"check-pkthdr", "the syntax is incorrect for 'check-pkthdr'"},
        error_case{"check-pkthdr secure", "2 argument(s) required"},
        error_case{"check-pkthdr bad extra", "1 argument(s) required"},
        error_case{"overwrite", "the syntax is incorrect for 'overwrite'"},
        error_case{"nolog", "the syntax is incorrect for 'nolog'"},
        error_case{"share 2:5020/1", "the syntax is incorrect for 'share'"},
        error_case{"share 2:5020/1 junk!", "junk!: the address cannot be parsed"},
        error_case{"include", "1 argument(s) required"},
        error_case{"include @/missing.conf", "cannot open @/missing.conf: No such file or directory"}));

// The text is a std::string because some rows build theirs at run time, such as 130 times "x".
struct value_case {
    std::string lines;
    // Returns void, which the ASSERT macros need. A failing ASSERT leaves this function and not
    // the test body that called it.
    std::function<void(const config_set&)> check;
};

class keyword_values : public config_test, public testing::WithParamInterface<value_case> {};

TEST_P(keyword_values, store_what_the_line_says) {
    load_result r = load(GetParam().lines + "\n");
    // Must stop the test here, because the next statement dereferences the configuration.
    ASSERT_NE(r.cfg, nullptr) << GetParam().lines << "\n" << r.log;
    GetParam().check(*r.cfg);
}

// A number without a unit counts as seconds, even after other units: 1h30 is 3600 + 30 = 3630,
// while 1h30m is 5400. Unit letters ignore case, so 1D2h is 86400 + 7200 = 93600. Overlong text is
// cut without failing the load: 130 characters of sysname become 119, bindaddr keeps 15 and
// root-domain 254. Word values such as Lower and YES also match in any case.
INSTANTIATE_TEST_SUITE_P(
    all, keyword_values,
    testing::Values(
        value_case{"timeout 5m", [](const config_set& c) { EXPECT_EQ(c.timeout, 300); }},
        value_case{"rescan-delay 1h30m", [](const config_set& c) { EXPECT_EQ(c.rescan_delay, 5400); }},
        value_case{"call-delay 1h30", [](const config_set& c) { EXPECT_EQ(c.call_delay, 3630); }},
        value_case{"hold 2w", [](const config_set& c) { EXPECT_EQ(c.hold, 1209600); }},
        value_case{"hold-skipped 1D2h", [](const config_set& c) { EXPECT_EQ(c.hold_skipped, 93600); }},
        value_case{"tzoff -3h", [](const config_set& c) { EXPECT_EQ(c.tzoff, -10800); }},
        value_case{"oblksize 128", [](const config_set& c) { EXPECT_EQ(c.oblksize, 128); }},
        value_case{"login-timeout 2m", [](const config_set& c) { EXPECT_EQ(c.login_timeout, 120); }},
        value_case{"login-penalty 3 1h", [](const config_set& c) {
                       EXPECT_EQ(c.login_penalty_failures, 3);
                       // Stored in seconds, so 1h becomes 3600.
                       EXPECT_EQ(c.login_penalty_seconds, 3600);
                   }},
        value_case{"login-penalty 0", [](const config_set& c) { EXPECT_EQ(c.login_penalty_failures, 0); }},
        value_case{"minfree 0", [](const config_set& c) { EXPECT_EQ(c.minfree, 0); }},
        value_case{"sysname " + std::string(130, 'x'),
                   [](const config_set& c) { EXPECT_EQ(c.sysname, std::string(119, 'x')); }},
        value_case{"bindaddr 1234567890123456789",
                   [](const config_set& c) { EXPECT_EQ(c.bindaddr, "123456789012345"); }},
        value_case{"root-domain " + std::string(300, 'r'),
                   [](const config_set& c) { EXPECT_EQ(c.root_domain.size(), 254u); }},
        value_case{"iport 24555\noport 2000", [](const config_set& c) {
                       EXPECT_EQ(c.iport, "24555");
                       EXPECT_EQ(c.oport, "2000");
                   }},
        value_case{"percents\naso\nsend-if-pwd", [](const config_set& c) {
                       EXPECT_TRUE(c.percents);
                       EXPECT_TRUE(c.aso);
                       EXPECT_TRUE(c.send_if_pwd);
                       // A switch that no line names stays off.
                       EXPECT_FALSE(c.prescan);
                   }},
        value_case{"dont-send-empty arcmail", [](const config_set& c) { EXPECT_EQ(c.dont_send_empty, 1); }},
        value_case{"dont-send-empty YES", [](const config_set& c) { EXPECT_EQ(c.dont_send_empty, 2); }},
        value_case{"inboundcase Lower", [](const config_set& c) { EXPECT_EQ(c.inboundcase, 2); }},
        value_case{"skip all 100 *.zip", [](const config_set& c) {
                       ASSERT_EQ(c.skip.size(), 1u);
                       // The size is given in units of 1024 bytes: 100 * 1024 = 102400.
                       EXPECT_EQ(c.skip[0].size, 102400);
                       EXPECT_EQ(c.skip[0].address_type, addr_all);
                       EXPECT_FALSE(c.skip[0].destructive);
                       EXPECT_EQ(c.skip[0].mask, "*.zip");
                   }},
        value_case{"skip all - *.pkt\nskip all 0 *", [](const config_set& c) {
                       ASSERT_EQ(c.skip.size(), 2u);
                       // "-" is stored as -1, which keeps it apart from an explicit size of 0.
                       EXPECT_EQ(c.skip[0].size, -1);
                       EXPECT_EQ(c.skip[1].size, 0);
                       EXPECT_EQ(c.skip[1].mask, "*");
                   }},
        value_case{"skip secure !0 *.exe *.com", [](const config_set& c) {
                       // One line with two masks makes two entries, and each carries the address
                       // type, size and "!" of the line.
                       ASSERT_EQ(c.skip.size(), 2u);
                       EXPECT_EQ(c.skip[1].address_type, addr_secure);
                       EXPECT_TRUE(c.skip[1].destructive);
                       EXPECT_EQ(c.skip[1].size, 0);
                   }},
        // A "-" size may also stand first, without an address type.
        value_case{"skip - *.pkt", [](const config_set& c) {
                       ASSERT_EQ(c.skip.size(), 1u);
                       EXPECT_EQ(c.skip[0].size, -1);
                       EXPECT_EQ(c.skip[0].mask, "*.pkt");
                   }},
        value_case{"limit-rate 10k *.zip", [](const config_set& c) {
                       ASSERT_EQ(c.limit_rate.size(), 1u);
                       // The suffix k multiplies by 1024, so 10k is 10240.
                       EXPECT_EQ(c.limit_rate[0].rate, 10240);
                   }},
        // "%%" is one percent sign, and so is a "%" before a blank or the line's end.
        value_case{"limit-rate unlisted 50%% * *.x", [](const config_set& c) {
                       ASSERT_EQ(c.limit_rate.size(), 2u);
                       // A percentage is stored as a negative number, which lets one field hold
                       // both kinds of rate: 50% is -50 and 10k is 10240.
                       EXPECT_EQ(c.limit_rate[0].rate, -50);
                       EXPECT_EQ(c.limit_rate[1].address_type, addr_unlisted);
                   }},
        value_case{"limit-rate 50% *", [](const config_set& c) {
                       ASSERT_EQ(c.limit_rate.size(), 1u);
                       EXPECT_EQ(c.limit_rate[0].rate, -50);
                       EXPECT_EQ(c.limit_rate[0].mask, "*");
                   }},
        value_case{"limit-rate listed 25%\t*.pkt", [](const config_set& c) {
                       ASSERT_EQ(c.limit_rate.size(), 1u);
                       // A tab after the percent sign separates the words just as a blank does.
                       EXPECT_EQ(c.limit_rate[0].rate, -25);
                       EXPECT_EQ(c.limit_rate[0].mask, "*.pkt");
                   }},
        value_case{"limit-rate - *\nlimit-rate 2M *", [](const config_set& c) {
                       ASSERT_EQ(c.limit_rate.size(), 2u);
                       // "-" gives a rate of 0, and 2M is 2 * 1024 * 1024 = 2097152.
                       EXPECT_EQ(c.limit_rate[0].rate, 0);
                       EXPECT_EQ(c.limit_rate[1].rate, 2097152);
                   }},
        value_case{"check-pkthdr .bad", [](const config_set& c) {
                       EXPECT_EQ(c.check_pkthdr_type, addr_all);
                       // The leading dot is dropped, so .bad and bad store the same value.
                       EXPECT_EQ(c.check_pkthdr, "bad");
                   }},
        value_case{"check-pkthdr .bad\ncheck-pkthdr Secure chk", [](const config_set& c) {
                       // A later line replaces the earlier one as a whole, the address type
                       // included.
                       EXPECT_EQ(c.check_pkthdr_type, addr_secure);
                       EXPECT_EQ(c.check_pkthdr, "chk");
                   }},
        value_case{"flag !/tmp/f *.pkt *.tic\nexec \"cmd arg\" *.zip", [](const config_set& c) {
                       // The flag line makes one event for each of its two masks and the exec line
                       // adds the third, in the order of the file.
                       ASSERT_EQ(c.events.size(), 3u);
                       // The "!" is taken off the path and kept as the immediate mark.
                       EXPECT_EQ(c.events[0].flag_path, "/tmp/f");
                       EXPECT_TRUE(c.events[0].immediate);
                       EXPECT_EQ(c.events[1].mask, "*.tic");
                       EXPECT_EQ(c.events[2].command, "cmd arg");
                       EXPECT_TRUE(c.events[2].flag_path.empty());
                       // An exec event leaves flag_path empty, and without "!" it is not
                       // immediate.
                       EXPECT_FALSE(c.events[2].immediate);
                   }},
        value_case{"hide-aka 2:5020/999 !2:*\npresent-aka 999 1:*", [](const config_set& c) {
                       ASSERT_EQ(c.aka_rules.size(), 2u);
                       EXPECT_FALSE(c.aka_rules[0].present);
                       // The "!" before a mask sets inverted and is not part of the stored mask.
                       EXPECT_TRUE(c.aka_rules[0].inverted);
                       EXPECT_EQ(c.aka_rules[0].mask, "2:*");
                       EXPECT_TRUE(c.aka_rules[1].present);
                       // The bare 999 is completed from the own address 2:5020/999, which the base
                       // lines define before this one.
                       EXPECT_EQ(format_ftn_address(c.aka_rules[1].own), "2:5020/999@fidonet");
                   }},
        value_case{"zallow *.txt\nzdeny *.zip *.rar", [](const config_set& c) {
                       // Allow and deny rules share one list in the order written, one entry for
                       // each mask.
                       ASSERT_EQ(c.zrules.size(), 3u);
                       EXPECT_FALSE(c.zrules[0].deny);
                       EXPECT_TRUE(c.zrules[2].deny);
                       EXPECT_EQ(c.zrules[2].mask, "*.rar");
                   }},
        value_case{"ftrans a b\nftrans c d", [](const config_set& c) {
                       ASSERT_EQ(c.ftrans.size(), 2u);
                       EXPECT_EQ(c.ftrans[1].from, "c");
                       EXPECT_EQ(c.ftrans[1].to, "d");
                   }},
        value_case{"nolog *debug* x\noverwrite *.tic", [](const config_set& c) {
                       EXPECT_EQ(c.nolog, (std::vector<std::string>{"*debug*", "x"}));
                       EXPECT_EQ(c.overwrite, (std::vector<std::string>{"*.tic"}));
                   }},
        value_case{"address 2:5020/998.1 3:1/1@zone3net", [](const config_set& c) {
                       // Entry 0 is the address of the base configuration, so the two added here
                       // are entries 1 and 2.
                       ASSERT_EQ(c.addresses.size(), 3u);
                       EXPECT_EQ(format_ftn_address(c.addresses[1]), "2:5020/998.1@fidonet");
                       EXPECT_EQ(c.addresses[2].domain, "zone3net");
                   }}));

TEST_F(config_test, defaults_of_a_minimal_configuration) {
    load_result r = load("");
    ASSERT_NE(r.cfg, nullptr) << r.log;
    const config_set& c = *r.cfg;
    EXPECT_EQ(c.loglevel, 4);
    EXPECT_EQ(c.conlog, 1);
    // Unset is held as no value, since 0 is itself a possible offset.
    EXPECT_FALSE(c.tzoff.has_value());
    EXPECT_EQ(c.rescan_delay, 60);
    EXPECT_EQ(c.call_delay, 60);
    EXPECT_EQ(c.timeout, 300);
    EXPECT_EQ(c.oblksize, 4096);
    EXPECT_EQ(c.maxservers, 100);
    EXPECT_EQ(c.login_timeout, 60);
    EXPECT_EQ(c.login_penalty_failures, 10);
    EXPECT_EQ(c.login_penalty_seconds, 60);
    EXPECT_EQ(c.maxclients, 100);
    // -1 means not set, because 0 can be configured.
    EXPECT_EQ(c.minfree, -1);
    EXPECT_EQ(c.minfree_nonsecure, -1);
    EXPECT_EQ(c.hold_skipped, 3600);
    EXPECT_EQ(c.zminsize, 1024);
    EXPECT_EQ(c.tries, 0);
    EXPECT_FALSE(c.root_domain.empty());
    EXPECT_FALSE(c.iport.empty());
    // Neither port is set in the base lines, and both fall back to the same value.
    EXPECT_EQ(c.iport, c.oport);
    // Takes over the inbound directory when it has no line of its own.
    EXPECT_EQ(c.inbound_nonsecure, c.inbound);
    EXPECT_TRUE(c.check_pkthdr.empty());
    EXPECT_FALSE(c.defnode);
}

// The first address repeats the one in the base lines, and the third does so with its domain in
// another case, so domains are compared without regard to case. The messages quote each address as
// it was written. What remains is the base address and 2:5020/998.
TEST_F(config_test, a_duplicate_own_address_is_skipped_with_a_message) {
    load_result r = load("address 2:5020/999 2:5020/998 2:5020/999@FidoNet\n");
    ASSERT_NE(r.cfg, nullptr) << r.log;
    EXPECT_EQ(r.cfg->addresses.size(), 2u);
    EXPECT_NE(r.log.find("Duplicate address 2:5020/999 in config ignored"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("Duplicate address 2:5020/999@FidoNet in config ignored"), std::string::npos);
}

TEST_F(config_test, an_address_before_any_domain_fails) {
    // Uses load_text because load would put the domain line of the base configuration first.
    load_result r = load_text("address 2:5020/1\n");
    EXPECT_EQ(r.cfg, nullptr);
    EXPECT_NE(r.log.find("at least one domain must be defined first"), std::string::npos) << r.log;
}

TEST_F(config_test, skipmask_warns_and_adds_destructive_entries) {
    load_result r = load("skipmask *.exe *.com\n");
    ASSERT_NE(r.cfg, nullptr) << r.log;
    // The line is reported as a warning, so unlike the error rows it still gives a configuration.
    EXPECT_NE(r.log.find(tree.path("main.conf") + ": line 8: warning: option skipmask is obsolete, use skip instead"),
              std::string::npos)
        << r.log;
    ASSERT_EQ(r.cfg->skip.size(), 2u);
    EXPECT_TRUE(r.cfg->skip[0].destructive);
    EXPECT_EQ(r.cfg->skip[0].size, 0);
    EXPECT_EQ(r.cfg->skip[0].address_type, addr_all);
}

// A domain no `domain` line defines is kept as written, with a warning at the line.
TEST_F(config_test, an_address_in_an_undefined_domain_loads_with_a_warning) {
    load_result r = load("address 2:5020/2@othernet\nnode 2:5020/3@elsewhere - pw\nnode 2:5020/4@FidoNet - pw\n");
    ASSERT_NE(r.cfg, nullptr) << r.log;
    EXPECT_TRUE(has(r.log, tree.path("main.conf") +
                               ": line 8: warning: 2:5020/2@othernet: domain `othernet' is not defined by any "
                               "`domain' line\n"))
        << r.log;
    EXPECT_TRUE(has(r.log, ": line 9: warning: 2:5020/3@elsewhere: domain `elsewhere'")) << r.log;
    EXPECT_FALSE(has(r.log, "line 10")) << "a configured domain in another spelling is no stranger";
    EXPECT_EQ(r.cfg->addresses.back().domain, "othernet");
}

TEST_F(config_test, an_out_of_bounds_value_fails_even_though_it_was_read) {
    load_result r = load("conlog 2\nloglevel -5\n");
    EXPECT_EQ(r.cfg, nullptr);
    EXPECT_NE(r.log.find("line 9: -5: incorrect value"), std::string::npos) << r.log;
}

class command_line_adjustments : public config_test {
protected:
    // The switches outlive a single load. Resetting them in the destructor covers a test that
    // stops at a failed ASSERT as well, so later loads in this process start without them.
    ~command_line_adjustments() override { set_config_switches(config_switches{}); }
    loaded_config load_with(bool quiet, int verbose) {
        config_switches opts;
        opts.quiet = quiet;
        opts.verbose = verbose;
        // Must come before the load, because the switches are applied while the configuration is
        // read.
        set_config_switches(opts);
        // The file turns both options on and sets two different levels, so a change made by a
        // switch shows up against it.
        return load("percents\nprintq\nconlog 3\nloglevel 9\n").cfg;
    }
};

TEST_F(command_line_adjustments, quiet_turns_console_output_off) {
    loaded_config c = load_with(true, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->percents);
    EXPECT_FALSE(c->printq);
    EXPECT_EQ(c->conlog, 0);
    // The quiet switch affects the console and leaves the level of the log file at the 9 that was
    // configured.
    EXPECT_EQ(c->loglevel, 9);
}

TEST_F(command_line_adjustments, one_or_more_verbose_switches_raise_the_levels) {
    loaded_config one = load_with(false, 1);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->conlog, 4);
    // The configured 9 is replaced, so this level goes down. In both loads the two levels come out
    // as 3 plus the number of switches: 3 + 1 = 4 and 3 + 3 = 6.
    EXPECT_EQ(one->loglevel, 4);
    loaded_config two = load_with(true, 3);  // -v is applied after -q
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->conlog, 6);
    EXPECT_EQ(two->loglevel, 6);
    // quiet on its own would have cleared both options, but they stay on once verbose is given
    // too.
    EXPECT_TRUE(two->percents);
    EXPECT_TRUE(two->printq);
}

}  // namespace
}  // namespace vornd::test
