// SPDX-License-Identifier: GPL-2.0-or-later
// The parser and the banner text, in process: what a command line turns into.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/options.h"
#include "daemon/startup.h"

namespace vornd {
namespace {

// Builds an argument vector from a list of words, runs the parser or the banner function on it
// inside the test process and checks the result. Parser tests mostly go through `parse`, which
// starts from a fresh record and hands back the filled one, with the parser's status on request;
// `flags_of` then folds the on/off options into one text so that a stray flag shows up as well as
// a missing one. Banner tests use the same vector through `banner`. The vector owns its words, so
// it must outlive the call that reads it.
struct argv_list {
    std::vector<std::string> words;
    // Points into the buffers of `words`, so `words` must not change once this is filled: a moved
    // string may take its characters to another address.
    std::vector<char*> ptrs;
    explicit argv_list(std::vector<std::string> args) : words(std::move(args)) {
        // The program name goes in before any pointer is taken, because inserting at the front
        // moves the other strings.
        words.insert(words.begin(), "/usr/local/bin/vornd");
        for (auto& w : words) ptrs.push_back(w.data());
        // C ends argv with a null pointer that argc does not count, hence argc() takes the size of
        // `words` and not of `ptrs`.
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
    char** argv() { return ptrs.data(); }
};

// The words die when this returns, so whatever a test reads from the record has to be the record's
// own copy.
run_options parse(std::vector<std::string> args, int* status = nullptr) {
    argv_list a(std::move(args));
    run_options opts;
    int st = parse_command_line(a.argc(), a.argv(), opts);
    if (status) *status = st;
    return opts;
}

// The flags of a record, as one text: which of them are set.
std::string flags_of(const run_options& o) {
    // The letters come out in the order of the table, not of the command line: client_only and
    // poll_and_quit together always read "cp".
    std::string f;
    const std::pair<bool, const char*> all[] = {
        {o.reload_on_change, "C"}, {o.client_only, "c"}, {o.tray, "T"},
        {o.poll_and_quit, "p"},    {o.quiet, "q"},       {o.no_crypt, "r"},
        {o.server_only, "s"},      {o.no_cram_md5, "m"}, {o.check_only, "n"},
    };
    for (const auto& [set, name] : all)
        if (set) f += name;
    return f;
}

TEST(CmdlineParse, EachSwitchSetsItsFlagsAndNoOther) {
    // Some switches set more than their own flag: `-p` also makes the run client only, and `-m`
    // also turns encryption off. `-?` is the same as `-n`, while `-v` and `-d` are counters and
    // leave the flags empty.
    const std::pair<const char*, const char*> cases[] = {
        {"-C", "C"}, {"-c", "c"},  {"-T", "T"},  {"-p", "cp"}, {"-q", "q"},
        {"-r", "r"}, {"-s", "s"},  {"-m", "rm"}, {"-n", "n"},  {"-?", "n"},
        {"-v", ""},  {"-d", ""},   {"-cs", "cs"},
    };
    for (const auto& [sw, flags] : cases) EXPECT_EQ(flags_of(parse({sw, "f"})), flags) << sw;
}

TEST(CmdlineParse, NothingSetWithoutSwitches) {
    int st = 0;
    auto o = parse({"vornd.conf"}, &st);
    // -1 means the command line gave no reason to end; help gives 0 instead, the status to end
    // with.
    EXPECT_EQ(st, -1);
    ASSERT_TRUE(o.config_path);
    EXPECT_EQ(*o.config_path, "vornd.conf");
    EXPECT_FALSE(o.client_only || o.server_only || o.poll_and_quit || o.quiet || o.check_only);
    EXPECT_FALSE(o.no_crypt || o.no_cram_md5 || o.reload_on_change || o.tray);
    EXPECT_EQ(o.verbose, 0);
    EXPECT_EQ(o.dump, 0);
    EXPECT_EQ(o.service, service_command::none);
    EXPECT_FALSE(o.service_name);
    EXPECT_TRUE(o.poll_list.empty());
}

TEST(CmdlineParse, CountsRepeatAcrossGroupsAndWords) {
    // The v's add up as 2 + 1 + 1 = 4 and the d's of the middle word as 2.
    auto o = parse({"-vv", "-dvd", "-v", "f"});
    EXPECT_EQ(o.verbose, 4);
    EXPECT_EQ(o.dump, 2);
}

TEST(CmdlineParse, GroupedLettersAndAttachedArguments) {
    // A letter that takes an argument uses up the rest of its word, or the next word if nothing is
    // left. So `-cqP2:5020/1` is c, q and a poll, and the `m` in `-SmyName` is part of the name,
    // not a switch.
    auto o = parse({"-cqP2:5020/1", "-P", "2:5020/2", "-SmyName", "cfg"});
    EXPECT_TRUE(o.client_only);
    EXPECT_TRUE(o.quiet);
    EXPECT_EQ(o.poll_list, (std::vector<std::string>{"2:5020/1", "2:5020/2"}));
    ASSERT_TRUE(o.service_name);
    EXPECT_EQ(*o.service_name, "myName");
    ASSERT_TRUE(o.config_path);
    EXPECT_EQ(*o.config_path, "cfg");
}

TEST(CmdlineParse, ArgumentMayLookLikeASwitch) {
    auto o = parse({"-P", "-c", "cfg"});
    EXPECT_EQ(o.poll_list, std::vector<std::string>{"-c"});
    EXPECT_FALSE(o.client_only);
}

TEST(CmdlineParse, ScanStopsAtFirstNonSwitchWord) {
    auto o = parse({"-c", "cfg", "-s", "-q"});
    EXPECT_TRUE(o.client_only);
    EXPECT_FALSE(o.server_only);
    EXPECT_FALSE(o.quiet);
    EXPECT_EQ(*o.config_path, "cfg");
}

TEST(CmdlineParse, DoubleDashEndsSwitches) {
    auto o = parse({"-c", "--", "-s"});
    EXPECT_TRUE(o.client_only);
    EXPECT_FALSE(o.server_only);
    ASSERT_TRUE(o.config_path);
    EXPECT_EQ(*o.config_path, "-s");

    // A lone dash after `--` is a plain word and becomes the path.
    auto dash = parse({"--", "-"});
    ASSERT_TRUE(dash.config_path);
    EXPECT_EQ(*dash.config_path, "-");
}

TEST(CmdlineParse, ServiceCommandWords) {
    const std::pair<const char*, service_command> cases[] = {
        {"install", service_command::install}, {"uninstall", service_command::uninstall},
        {"start", service_command::start},     {"stop", service_command::stop},
        {"restart", service_command::restart}, {"status", service_command::status},
    };
    for (const auto& [word, cmd] : cases) {
        EXPECT_EQ(parse({"-t", word, "f"}).service, cmd) << word;
        EXPECT_EQ(parse({std::string("-t") + word, "f"}).service, cmd) << word;
    }
}

TEST(CmdlineParse, ServiceSwitchesIgnoredWhenRunningAsService) {
    // Calls the parser directly because the service state must be set beforehand, which `parse`
    // does not allow. The unknown word "nonsense" must not fail the command line either.
    argv_list a({"-t", "stop", "-t", "nonsense", "cfg"});
    run_options opts;
    opts.service = service_command::running_as_service;
    EXPECT_EQ(parse_command_line(a.argc(), a.argv(), opts), -1);
    EXPECT_EQ(opts.service, service_command::running_as_service);
}

TEST(CmdlineParse, ParserCanRunTwice) {
    // Guards against scan state left over between calls, such as the static index getopt keeps,
    // which would start the second scan in the wrong place.
    auto first = parse({"-cq", "a"});
    auto second = parse({"-s", "b"});
    EXPECT_TRUE(first.client_only);
    EXPECT_TRUE(second.server_only);
    EXPECT_FALSE(second.client_only);
    EXPECT_EQ(*second.config_path, "b");
}

TEST(CmdlineParse, ShortAndLongHelpEndWithStatusZero) {
    // Starts at 1 so that the 0 can only have come from the parser; it is set back before the
    // second call for the same reason.
    int st = 1;
    testing::internal::CaptureStdout();
    parse({"-h", "cfg"}, &st);
    EXPECT_EQ(st, 0);
    st = 1;
    parse({"--help"}, &st);
    EXPECT_EQ(st, 0);
    std::string out = testing::internal::GetCapturedStdout();
    // rfind with position 0 matches only at the very start of the output.
    EXPECT_EQ(out.rfind("usage: vornd [-CcTpqrsvmh] [-P node] [-S name] [-t cmd] config\n", 0), 0u);
}

TEST(CmdlineParse, ProgramNameIsLastPathComponent) {
    EXPECT_EQ(program_name("/usr/bin/vornd"), "vornd");
    EXPECT_EQ(program_name("C:\\fido\\vornd.exe"), "vornd.exe");
    // The colon of a drive counts as a separator too, so no slash is needed.
    EXPECT_EQ(program_name("d:vornd"), "vornd");
    EXPECT_EQ(program_name("vornd"), "vornd");
    EXPECT_EQ(program_name("dir/"), "");
}

std::string banner(std::vector<std::string> args) {
    argv_list a(std::move(args));
    return banner_arguments(a.argc(), a.argv());
}

TEST(CmdlineBanner, QuotesEmptyAndBlankWords) {
    EXPECT_EQ(banner({}), "");
    EXPECT_EQ(banner({"-c", "my.conf"}), " -c my.conf");
    EXPECT_EQ(banner({"a b"}), " \"a b\"");
    EXPECT_EQ(banner({""}), " \"\"");
    // A tab or a control character brings quotes just as a blank does, but is itself copied
    // unchanged.
    EXPECT_EQ(banner({"tab\there"}), " \"tab\there\"");
    EXPECT_EQ(banner({"\x01"}), " \"\x01\"");
    EXPECT_EQ(banner({"caf\xc3\xa9"}), " caf\xc3\xa9");  // bytes above 127 are not control codes
}

TEST(CmdlineBanner, CutTo127Characters) {
    const std::string word(200, 'x');
    std::string text = banner({"-c", word});
    EXPECT_EQ(text.size(), 127u);
    // The blanks count towards the limit: " -c " takes 4 characters, which leaves room for 123 of
    // the 200 x's. Below, 126 y's and their leading blank fit exactly.
    EXPECT_EQ(text, (" -c " + word).substr(0, 127));
    EXPECT_EQ(banner({std::string(126, 'y')}).size(), 127u);
    EXPECT_EQ(banner({std::string(125, 'y')}).size(), 126u);
}

}  // namespace
}  // namespace vornd
