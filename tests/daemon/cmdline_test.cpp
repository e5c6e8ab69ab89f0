// SPDX-License-Identifier: GPL-2.0-or-later
// The built daemon's command line: usage, version, refused switches and their
// exit statuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_vornd.h"

namespace vornd {
namespace {

using test::run_vornd;

const char* const usage_text =
    "usage: vornd [-CcTpqrsvmh] [-P node] [-S name] [-t cmd] config\n"
    "  -C       reload on config change\n"
    "  -c       run client only\n"
    "  -T       minimize to Tray\n"
    "  -t cmd   (start|stop|restart|status|install|uninstall) service\n"
    "  -S name  set WindowsNT service name\n"
    "  -P node  poll a node\n"
    "  -p       run client only, poll, quit\n"
    "  -q       be quiet\n"
    "  -r       disable crypt traffic\n"
    "  -s       run server only\n"
    "  -v       be verbose / dump version and quit\n"
    "  -vv      dump version with compilation flags and quit\n"
    "  -d       dump parsed config and exit\n"
    "  -m       disable CRAM-MD5 authorization\n"
    "  -n       don't run vornd-client and vornd-server (check config, make polls)\n"
    "  -h       print this help\n";

// The environment of every run: no log file from the caller's environment.
const std::map<std::string, std::string> clean_env = {{"VORND_LOG", ""}};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TEST(Cmdline, UsageOnHelpAndWithoutArguments) {
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{}, 1}, {{"-h"}, 0}, {{"-c", "-h", "cfg"}, 0}, {{"--help"}, 0}, {{"--help", "cfg"}, 0},
    };
    for (const auto& c : cases) {
        auto r = run_vornd(c.args, clean_env);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, usage_text) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, "") << testing::PrintToString(c.args);
    }
}

TEST(Cmdline, LongVersionIsTheVersionLineWithStatusZero) {
    const auto short_form = run_vornd({"-v"}, clean_env);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, {"--version", "cfg"}, {"-c", "--version"}}) {
        auto r = run_vornd(args, clean_env);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(args);
        EXPECT_EQ(r.out, short_form.out) << testing::PrintToString(args);
        EXPECT_EQ(r.err, "") << testing::PrintToString(args);
    }
}

TEST(Cmdline, VersionOnceIsOneLine) {
    auto r = run_vornd({"-v"}, clean_env);
    EXPECT_EQ(r.status, 0);
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(lines[0].rfind("Vornd 1.0.4 (", 0), 0u) << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].size() - 7), "/Linux)") << lines[0];
    // "Mon dd yyyy hh:mm:ss" between the parentheses
    EXPECT_EQ(lines[0].size(), std::string("Vornd 1.0.4 (Aug 24 2014 20:55:26/Linux)").size());
}

TEST(Cmdline, VersionTwiceAddsFlagsAndFacilities) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-vv"}, {"-v", "-v"}, {"-vvv"}}) {
        auto r = run_vornd(args, clean_env);
        EXPECT_EQ(r.status, 0);
        auto lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 3u) << r.out;
        EXPECT_EQ(lines[0].rfind("Vornd 1.0.4 (", 0), 0u);
        EXPECT_EQ(lines[1].rfind("Compilation flags: ", 0), 0u);
        EXPECT_EQ(lines[1].back(), '.');
        EXPECT_EQ(lines[2], "Facilities: rfc2553emu ");
    }
}

// Letters the parser does not know and missing arguments: the full program path,
// the parser's text and the letter; nothing on standard output.
TEST(Cmdline, ParserErrorsNameTheLetter) {
    struct error_case {
        std::vector<std::string> args;
        std::string text;
    };
    const error_case cases[] = {
        {{"-x", "cfg"}, ": illegal option -- x\n"},
        {{"-cqx", "cfg"}, ": illegal option -- x\n"},
        {{"-c", "-Z"}, ": illegal option -- Z\n"},
        {{"-P"}, ": option requires an argument -- P\n"},
        {{"-cP"}, ": option requires an argument -- P\n"},
        {{"-S"}, ": option requires an argument -- S\n"},
        {{"-t"}, ": option requires an argument -- t\n"},
    };
    for (const auto& c : cases) {
        auto r = run_vornd(c.args, clean_env);
        EXPECT_EQ(r.status, 1) << c.text;
        EXPECT_EQ(r.err, std::string(VORND_BINARY) + c.text);
        EXPECT_EQ(r.out, "");
    }
}

// Refusals logged as fatal: status 1 and the message on the console.
TEST(Cmdline, FatalMessages) {
    struct fatal_case {
        std::vector<std::string> args;
        std::string message;
    };
    const fatal_case cases[] = {
        {{"--foo"}, "vornd: --foo: unknown command line switch"},
        {{"--helpme", "cfg"}, "vornd: --helpme: unknown command line switch"},
        {{"-c--x", "cfg"}, "vornd: -c--x: unknown command line switch"},
        {{"-c", "-", "cfg"}, "vornd: -: unknown command line switch"},
        {{"-t", "Start", "cfg"}, "vornd: '-t': invalid argument 'Start'"},
        {{"-t", "start", "-t", "stop", "cfg"},
         "vornd: '-t' command line switch can't mixed with '-i', '-u' and other '-t'"},
        {{"-i", "-t", "stop", "cfg"},
         "vornd: '-t' command line switch can't mixed with '-i', '-u' and other '-t'"},
        {{"-t", "start", "-i", "cfg"},
         "vornd: '-i' command line switch can't mixed with '-u', '-t' and other '-i'"},
        {{"-iu", "cfg"}, "vornd: '-u' command line switch can't mixed with '-i', '-t' and other '-u'"},
        {{"-S", "one", "-Stwo", "cfg"},
         "vornd: '-S two': service name specified before, can't overwrite!"},
        {{"-t", "install"}, "vornd: invalid command line: config name must be specified"},
        {{"-c"}, "vornd: invalid command line: config name must be specified"},
        {{"-q", "-s"}, "vornd: invalid command line: config name must be specified"},
        {{"-p", "-s", "cfg"}, "-p and -s cannot be used together"},
        {{"-sp", "cfg"}, "-p and -s cannot be used together"},
        {{"-t", "start", "cfg"}, "Can't operate witn Windows NT services: incompatible OS type"},
        {{"-t", "install", "cfg"}, "Can't operate witn Windows NT services: incompatible OS type"},
        {{"-i", "cfg"}, "Can't operate witn Windows NT services: incompatible OS type"},
        {{"-u", "cfg"}, "Can't operate witn Windows NT services: incompatible OS type"},
    };
    for (const auto& c : cases) {
        auto r = run_vornd(c.args, clean_env);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
        EXPECT_EQ(r.out, "") << c.message;
    }
}

TEST(Cmdline, DeprecatedSwitchesWarnFirst) {
    auto r = run_vornd({"-i", "cfg"}, clean_env);
    const auto warn = r.err.find("Warning: switch \"-i\" is deprecated, use \"-t install\" instead");
    const auto fatal = r.err.find("incompatible OS type");
    ASSERT_NE(warn, std::string::npos) << r.err;
    ASSERT_NE(fatal, std::string::npos) << r.err;
    EXPECT_LT(warn, fatal);

    r = run_vornd({"-u", "cfg"}, clean_env);
    EXPECT_NE(r.err.find("Warning: switch \"-u\" is deprecated, use \"-t uninstall\" instead"),
              std::string::npos) << r.err;
}

// The first fatal message ends the run: a later refusal is never reached.
TEST(Cmdline, FirstRefusalWins) {
    auto r = run_vornd({"-S", "a", "-S", "b", "--bad", "cfg"}, clean_env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("'-S b': service name specified before"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("unknown command line switch"), std::string::npos) << r.err;
}

// A service name alone, the tray switch and -t after "--" do not make a service run.
TEST(Cmdline, ServiceNameAndTrayAloneChangeNothing) {
    auto r = run_vornd({"-T", "-S", "name", "-v"}, clean_env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out).size(), 1u);
}

}  // namespace
}  // namespace vornd
