// SPDX-License-Identifier: GPL-2.0-or-later
#include "log/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_number.h"
#include "support/child_process.h"
#include "support/run_vornd.h"
#include "support/temp_tree.h"
#include "support/terminal_capture.h"

namespace vornd {
namespace {

using test::read_file;
using test::run_in_child;
using test::stderr_capture;
using test::terminal_stderr_capture;

// Drives the log through its real outputs: a test sets limits, path and masks with set_log_params,
// writes lines, then reads back the log file and the captured standard error. Those settings
// belong to the whole process, so the fixture resets them after a test and gives it a temporary
// tree of its own. Standard error is captured either as a plain file or as a terminal, because the
// log formats its console lines differently for the two. Calls that end the process run in a
// child, and the rule about the first line of a run is checked by starting the daemon itself.
const std::string blanks(30, ' ');

// Only the low 16 bits of the thread number are kept, to match what the log prints: a thread
// numbered 70000 would be tagged "[4464]".
std::string thread_tag() { return std::string(1, '[').append(std::to_string(thread_number() & 0xffff)).append(1, ']'); }

// Splits a log file into its lines (without the line feeds).
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Text that ends in a line feed adds no empty last entry, while an empty line in between is
    // kept: "a\n\nb\n" gives "a", "" and "b".
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    // A last line without its line feed is still returned, so a half-written line shows up in a
    // test.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// Groups by index: 1 is the marker, 2 and 3 the date, 4 to 6 the time, 7 the thread number and 8
// the message. The tests pick groups by these numbers, so a new group in the middle shifts them.
const std::regex file_line(R"(^(.) (\d\d) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) (\d\d):(\d\d):(\d\d) \[(\d+)\] (.*)$)");
// The console form has no date or seconds, so its groups differ: 1 is the marker, 2 and 3 the
// time, 4 the thread number and 5 the message. The last group matches neither a line feed nor a
// carriage return.
const std::regex console_line(R"(^ {30}\r(.) (\d\d):(\d\d) \[(\d+)\] (.*)$)");

class LogTest : public ::testing::Test {
protected:
    // A VORND_LOG inherited from the calling shell would name a log file of its own and upset the
    // tests that set no path.
    void SetUp() override { unsetenv("VORND_LOG"); }
    void TearDown() override {
        // The log would otherwise keep pointing into this test's tree, which goes away with the
        // fixture after TearDown.
        set_log_params(1, 1, "", {});
        unsetenv("VORND_LOG");
    }
    // A log that was never created reads as empty, so a test can expect "nothing written" whether
    // or not the file exists.
    std::string file_text() const { return tree.exists("log") ? read_file(log_path) : ""; }
    // The messages of the file lines, with their markers; empty lines are left out.
    std::vector<std::string> file_messages() const {
        std::vector<std::string> out;
        for (const std::string& line : lines_of(file_text())) {
            // The first line of a run is preceded by an empty line, and which test writes that
            // first line depends on the order in which they run.
            if (line.empty()) continue;
            std::smatch m;
            // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function
            // that returns a value. A line that doesn't match is reported and then left out of the
            // result.
            EXPECT_TRUE(std::regex_match(line, m, file_line)) << line;
            if (!m.empty()) out.push_back(m[1].str() + m[8].str());
        }
        return out;
    }
    // Must stay ahead of log_path, whose initializer asks the tree for its path.
    test::temp_tree tree;
    std::string log_path = tree.path("log");
};

// One row of the level table: what is written, under which two limits, and on which outputs it
// must appear.
struct level_case {
    int level;
    int file_limit;
    int console_limit;
    bool to_file;
    bool to_console;
    char marker;
};

TEST_F(LogTest, LevelLimitsAndMarkers) {
    // A limit includes its own level: 4 passes a limit of 4 and 5 does not. The rows with limits
    // 6/4 and 3/4 let exactly one output through, which shows that each output follows its own
    // limit. From level 4 up the marker is a blank.
    const level_case cases[] = {
        {1, 4, 1, true, true, '?'},  {2, 4, 1, true, false, '+'}, {3, 4, 1, true, false, '-'},
        {4, 4, 1, true, false, ' '},     {5, 4, 1, false, false, ' '}, {5, 6, 4, true, false, ' '},
        {4, 3, 4, false, true, ' '},     {8, 12, 12, true, true, ' '},
    };
    for (const level_case& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level));
        // Empties the file for this row; the lines of earlier rows would otherwise be compared
        // too.
        tree.write("log", "");
        set_log_params(c.file_limit, c.console_limit, log_path, {});
        std::string console;
        {
            stderr_capture err;
            write_log(c.level, "message %d", c.level);
            console = err.text();
        }
        const std::string expected = std::string(1, c.marker) + "message " + std::to_string(c.level);
        if (c.to_file) {
            EXPECT_EQ(file_messages(), std::vector<std::string>{expected});
        } else {
            EXPECT_EQ(file_messages(), std::vector<std::string>{});
        }
        if (c.to_console) {
            std::smatch m;
            // Standard error is a file here: plain lines, nothing to wipe.
            ASSERT_TRUE(std::regex_match(console, m, std::regex(R"(^(.) \d\d:\d\d \[\d+\] (.*)\n$)"))) << console;
            EXPECT_EQ(m[1].str() + m[2].str(), expected);
        } else {
            EXPECT_EQ(console, "");
        }
    }
}

TEST_F(LogTest, FileAndConsoleLinesCarryTimeAndThreadNumber) {
    set_log_params(4, 4, log_path, {});
    std::string console;
    {
        terminal_stderr_capture err;
        // Where no terminal can be set up the test is skipped with the reason, as the wiping
        // prefix can't be observed without one.
        if (!err.ok()) GTEST_SKIP() << err.failure();
        write_log(2, "hello %s", "world");
        console = err.text();
    }
    std::smatch m;
    const std::vector<std::string> lines = lines_of(file_text());
    ASSERT_FALSE(lines.empty());
    // The last line is taken since an empty one may stand before it.
    const std::string& last = lines.back();
    ASSERT_TRUE(std::regex_match(last, m, file_line)) << last;
    EXPECT_EQ(m[1], "+");
    EXPECT_EQ(std::string(1, '[').append(m[7].str()).append(1, ']'), thread_tag());
    EXPECT_EQ(m[8], "hello world");
    // The pattern accepts two digits of any value, such as hour 99, so the ranges are checked
    // here.
    EXPECT_LE(std::stoi(m[4]), 23);
    EXPECT_LE(std::stoi(m[5]), 59);

    ASSERT_EQ(console.back(), '\n');
    // The pattern's last group can't match a line feed, so a match of the whole text needs it
    // removed.
    console.pop_back();
    // From here m refers into console, which must stay unchanged until the last check on m.
    ASSERT_TRUE(std::regex_match(console, m, console_line)) << console;
    EXPECT_EQ(console.substr(0, 31), blanks + "\r");
    EXPECT_EQ(m[1], "+");
    EXPECT_EQ(std::string(1, '[').append(m[4].str()).append(1, ']'), thread_tag());
    EXPECT_EQ(m[5], "hello world");
}

TEST_F(LogTest, LongMessagesAreCutTo1023Characters) {
    // The console limit of 0 keeps the level 1 line off standard error.
    set_log_params(4, 0, log_path, {});
    const std::string text(2000, 'x');
    write_log(1, "%s", text.c_str());
    // The marker comes on top of the limit: of 2000 characters 1023 are kept, and with the "?" the
    // compared text has 1024.
    EXPECT_EQ(file_messages(), std::vector<std::string>{"?" + std::string(1023, 'x')});
}

TEST_F(LogTest, AMissingTextArgumentIsWrittenAsNull) {
    set_log_params(4, 0, log_path, {});
    const char* volatile none = nullptr;  // unknown to the compiler's format checks
    // The number after the missing text shows that the null still uses up its own argument: 12
    // must land in %d.
    write_log(1, "name %s, size %d", none, 12);
    EXPECT_EQ(file_messages(), std::vector<std::string>{"?name <NULL>, size 12"});
}

TEST_F(LogTest, NologMasksDropMatchingLinesOnBothOutputs) {
    // Masks are compared with the finished message and ignore case: "*BUSY*" has to catch
    // "2:5020/1 busy, skipping", whose start comes from the %s argument.
    set_log_params(4, 4, log_path, {"*BUSY*", "scan*"});
    std::string console;
    {
        stderr_capture err;
        write_log(3, "%s busy, skipping", "2:5020/1");
        write_log(-1, "scan\r");
        write_log(3, "calling %s", "2:5020/1");
        console = err.text();
    }
    EXPECT_EQ(file_messages(), std::vector<std::string>{"-calling 2:5020/1"});
    EXPECT_EQ(console.find("busy"), std::string::npos);
    EXPECT_EQ(console.find("scan"), std::string::npos);
    EXPECT_NE(console.find("calling 2:5020/1"), std::string::npos);
}

TEST_F(LogTest, NegativeLevelsGoOnlyToTheConsoleWithoutALineEnd) {
    set_log_params(12, 0, log_path, {});  // as with -q: the console limit is 0
    std::string console;
    {
        terminal_stderr_capture err;
        if (!err.ok()) GTEST_SKIP() << err.failure();
        write_log(-1, "idle\r");
        write_log(1, "next");  // above the console limit: file only
        write_log(-1, "%s: line %d: error in configuration files", "x.conf", 3);
        console = err.text();
    }
    std::smatch m;
    // After the wiping prefix come two blanks: the marker of a negative level, which is itself a
    // blank, and the separator before the time.
    const std::string first = blanks + "\r  ";
    ASSERT_EQ(console.substr(0, first.size()), first);
    // No line feed may follow either message. The second line starts with its own 30 blanks and
    // carriage return, which is how it clears the "idle" left on the screen.
    ASSERT_TRUE(std::regex_search(console, m, std::regex(R"(^ {30}\r  \d\d:\d\d \[\d+\] idle\r {30}\r  \d\d:\d\d \[\d+\] x\.conf: line 3: error in configuration files$)")))
        << console;
    // The file limit of 12 would admit any of these levels, yet the two negative ones must stay
    // out of the file.
    EXPECT_EQ(file_messages(), std::vector<std::string>{"?next"});
}

// To a journal or a pipe: no blanks and carriage return before a line, and the lines
// a terminal would overwrite (an "idle\r", a transfer's progress) are left out.
TEST_F(LogTest, ConsoleThatIsNoTerminalGetsPlainLinesOnly) {
    set_log_params(12, 4, log_path, {});
    std::string console;
    {
        stderr_capture err;
        write_log(-1, "idle\r");
        write_progress_line("file.pkt", 50.0, 100.0);
        write_log(3, "session with %s", "2:5020/1");
        write_log(-1, "%s: line %d: error in configuration files\n", "x.conf", 3);
        console = err.text();
    }
    // Both -1 lines have the same level, so it is the ending that decides: "idle\r" is dropped and
    // the message ending in a line feed is kept.
    EXPECT_TRUE(std::regex_match(console, std::regex(R"(^- \d\d:\d\d \[\d+\] session with 2:5020/1\n  \d\d:\d\d \[\d+\] x\.conf: line 3: error in configuration files\n$)")))
        << console;
    EXPECT_EQ(console.find('\r'), std::string::npos);
}

TEST_F(LogTest, ProgressLinesReachATerminalAndTheNextLineWipesThem) {
    set_log_params(12, 4, log_path, {});
    std::string console;
    {
        terminal_stderr_capture err;
        if (!err.ok()) GTEST_SKIP() << err.failure();
        write_progress_line("file.pkt", 50.0, 100.0);
        write_log(3, "done");
        console = err.text();
    }
    // The name is filled up to 22 columns (8 for "file.pkt", 14 blanks) and "50%" follows, 25 in
    // all, so the next line's 30 blanks cover it completely.
    EXPECT_TRUE(std::regex_match(console, std::regex(R"(^file\.pkt {14}50%\r {30}\r- \d\d:\d\d \[\d+\] done\n$)")))
        << console;
    EXPECT_EQ(file_messages(), std::vector<std::string>{"-done"}) << "progress never reaches the file";
}

TEST_F(LogTest, EnvironmentNamesTheFileWhenNoPathIsSet) {
    const std::string env_path = tree.path("env.log");
    setenv("VORND_LOG", env_path.c_str(), 1);
    set_log_params(4, 0, "", {});
    write_log(2, "to the environment file");
    EXPECT_NE(read_file(env_path).find("+ "), std::string::npos);
    EXPECT_NE(read_file(env_path).find("to the environment file"), std::string::npos);

    // The variable is still set here, so this shows that a configured path takes precedence over
    // it.
    set_log_params(4, 0, log_path, {});
    write_log(2, "to the configured file");
    EXPECT_EQ(read_file(env_path).find("to the configured file"), std::string::npos);
    EXPECT_EQ(file_messages(), std::vector<std::string>{"+to the configured file"});

    // With neither a path nor the variable the line has no file to go to, and the earlier one must
    // not be reused.
    unsetenv("VORND_LOG");
    set_log_params(4, 0, "", {});
    write_log(2, "nowhere");
    EXPECT_EQ(read_file(env_path).find("nowhere"), std::string::npos);
}

TEST_F(LogTest, UnopenableFileCostsOnlyTheLine) {
    const std::string bad = tree.path("missing/dir/log");
    set_log_params(4, 0, bad, {});
    std::string console;
    {
        stderr_capture err;
        write_log(1, "lost");
        console = err.text();
    }
    // An exact comparison: the console limit is 0, so the report about the file is all that may
    // appear, without the lost message.
    EXPECT_EQ(console, "Cannot open " + bad + ": No such file or directory!\n");
    // Once the directory exists the next line must open the file by itself; the earlier failure
    // doesn't switch the file off.
    tree.mkdir("missing/dir");
    write_log(1, "kept");
    EXPECT_NE(read_file(bad).find("] kept"), std::string::npos);
}

TEST_F(LogTest, LogLockIsSharedWithOtherConsoleWriters) {
    // A thread that holds the log lock keeps every console line back until it lets go;
    // the file takes the line at once.
    set_log_params(4, 4, log_path, {});
    std::string console;
    {
        stderr_capture err;
        // Held through a pointer so that the lock can be released in the middle of the scope,
        // while the capture is still active.
        auto hold = std::make_unique<log_output_hold>();
        std::promise<void> written;
        std::future<void> done = written.get_future();
        std::thread other([&] {
            write_log(1, "from another thread");
            written.set_value();
        });
        // A timeout is the expected result: write_log can't return while the lock is held. The
        // checks up to the join are EXPECTs, because leaving the test with the thread unjoined
        // would terminate the program.
        EXPECT_EQ(done.wait_for(std::chrono::seconds(1)), std::future_status::timeout);
        EXPECT_EQ(file_messages(), std::vector<std::string>{"?from another thread"});
        hold.reset();
        EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        other.join();
        // Read after the join, when the other thread has finished its console line.
        console = err.text();
    }
    EXPECT_NE(console.find("] from another thread\n"), std::string::npos) << console;
}

// Threads write to the file at once: every line arrives whole, once, and the lines of
// each thread in the order it wrote them.
TEST_F(LogTest, ConcurrentLinesArriveWholeAndInOrder) {
    constexpr int threads = 8, lines = 300;
    set_log_params(4, 0, log_path, {});
    // Long lines make a mix-up visible: if two writes interleaved, the fields or the padding would
    // no longer compare equal.
    const std::string padding(200, 'x');
    std::vector<std::thread> pool;
    // The thread's number is captured by value; by reference, the threads would read the loop
    // counter while it moves on.
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < lines; ++i) write_log(2, "t%d line %d %s", t, i, padding.c_str());
        });
    for (auto& th : pool) th.join();
    // next[t] is the line number expected from thread t. A lost, repeated or swapped line breaks
    // the count for its thread.
    std::vector<int> next(threads, 0);
    int total = 0;
    for (const std::string& message : file_messages()) {
        int t = -1, i = -1;
        char rest[256] = "";
        ASSERT_EQ(std::sscanf(message.c_str(), "+t%d line %d %255s", &t, &i, rest), 3) << message;
        // Checked with ASSERT because t is used as an index right after.
        ASSERT_TRUE(t >= 0 && t < threads) << message;
        EXPECT_EQ(i, next[t]++) << message;
        EXPECT_EQ(rest, padding);
        ++total;
    }
    // The order check alone would miss lines lost at a thread's end; the total of 8 * 300 = 2400
    // catches them.
    EXPECT_EQ(total, threads * lines);
}

// The first-line flag belongs to a run: two real runs that each log two lines.
TEST_F(LogTest, FirstLineOfARunIsPrecededByAnEmptyLine) {
    for (int run = 0; run < 2; ++run) {
        // -i logs its deprecation warning, then the missing configuration is fatal.
        const auto result = test::run_vornd({"-i"}, {{"VORND_LOG", log_path}});
        ASSERT_EQ(result.status, 1) << result.err;
    }
    // Uses lines_of directly, since file_messages would leave out the empty lines this test is
    // about.
    const std::vector<std::string> lines = lines_of(file_text());
    // Each run adds three lines: an empty one, the warning and the fatal message. The second run
    // therefore starts at index 3 and its fatal line is at 1 * 3 + 2 = 5.
    ASSERT_EQ(lines.size(), 6u) << file_text();
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(lines[run * 3], "");
        EXPECT_EQ(lines[run * 3 + 1].substr(0, 2), "? ");
        EXPECT_EQ(lines[run * 3 + 2].substr(0, 2), "! ");
    }
}

// A fatal message ends the process: each case runs in a child.

TEST_F(LogTest, FatalIsWrittenAndEndsTheProcessWithStatusOne) {
    const auto child = run_in_child([&] {
        set_log_params(4, 0, log_path, {});
        write_fatal("fatal %d", 7);
        write_log(1, "not reached");
    });
    EXPECT_EQ(child.status, 1);
    // The console limit is 0, so this line shows that a fatal message reaches standard error
    // regardless of the limit.
    EXPECT_TRUE(std::regex_search(child.err, std::regex(R"(^! \d\d:\d\d \[\d+\] fatal 7\n$)"))) << child.err;
    // The single entry also proves that the write after write_fatal never ran.
    EXPECT_EQ(file_messages(), std::vector<std::string>{"!fatal 7"});
}

TEST_F(LogTest, FatalEndsTheProcessEvenWhenANologMaskHidesIt) {
    const auto child = run_in_child([&] {
        // The limits would admit the message on both outputs, so the mask alone accounts for the
        // silence, and the exit status must still be 1.
        set_log_params(4, 4, log_path, {"*hidden*"});
        write_fatal("hidden fatal");
    });
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.err, "");
    EXPECT_EQ(file_text(), "");
}

// write_log returns at every level: only write_fatal ends the process.
TEST_F(LogTest, WriteLogAtLevelZeroWritesTheFatalMarkerAndReturns) {
    const auto child = run_in_child([&] {
        set_log_params(4, 0, log_path, {});
        write_log(0, "marked %d", 7);
        write_log(1, "still running");
    });
    // Status 0 means that the child's function ran to its end.
    EXPECT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(file_messages(), (std::vector<std::string>{"!marked 7", "?still running"}));
}

}  // namespace
}  // namespace vornd
