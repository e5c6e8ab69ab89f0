// SPDX-License-Identifier: GPL-2.0-or-later
// The built daemon started on a configuration: -n, -d, -v, -q, the start banner, the
// -P polls and the pid file.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_fixture.h"
#include "support/run_vornd.h"
#include "support/temp_tree.h"

namespace vornd {
namespace {

using test::read_file;
using test::run_vornd;
using test::temp_tree;

// Runs the built daemon as a child process on a configuration inside a temporary tree, then checks
// its exit status, console output, log and files. Runs that end by themselves go through
// `run_vornd`, which returns status and output together. Servers are started with `spawn_vornd`,
// watched through the pid file and the log while they run, and ended with `stop_vornd`; checks on
// the final log or on removed files come after that stop. The fixture writes a working
// configuration before each test, and a test that needs more writes it again with extra lines
// before starting the daemon.
const std::map<std::string, std::string> clean_env = {{"VORND_LOG", ""}};

// A node with one address, its outbound, inbound and log inside the tree.
class CmdlineRun : public testing::Test {
protected:
    // Must stay above the paths: members are initialised in the order they are declared, and both
    // log_path and pid_path call into the tree.
    temp_tree tree;
    std::string cfg_path;
    std::string log_path = tree.path("vornd.log");
    std::string pid_path = tree.path("vornd.pid");

    void SetUp() override {
        // The configuration names these directories, so they are made before a daemon can read it.
        tree.mkdir("outbound");
        tree.mkdir("in");
        write_config("");
    }

    // Asks for a free port on every call, so a rewritten configuration may listen on another port
    // than the one before. Log level 8 lets details through, among them the missing old pid file
    // that some tests look for.
    std::string base_config() const {
        return "sysname \"Test System\"   # the name\n"
               "sysop \"Test Sysop\"\n"
               "location Nowhere\n"
               "nodeinfo TCP,IBN\n"
               "domain fidonet " + tree.path("outbound") + " 2\n"
               "address 2:5020/9999@fidonet\n"
               "inbound " + tree.path("in") + "\n"
               "log " + log_path + "\n"
               "loglevel 8\n"
               "bindaddr 127.0.0.1\n"
               "iport " + std::to_string(e2e::free_port()) + "\n"
               "rescan-delay 1\n";
    }

    // Replaces the file as a whole: extra lines of an earlier call are gone, and the new ones
    // follow the complete base.
    void write_config(const std::string& extra) { cfg_path = tree.write("vornd.conf", base_config() + extra); }

    // A log not yet created reads as empty, so a test can poll it from the moment the daemon is
    // started.
    std::string log() const { return tree.exists("vornd.log") ? read_file(log_path) : std::string(); }

    // Waits up to a minute for the log to hold `text`: a daemon stopped before its
    // start-up is through would end without the lines a test reads.
    void wait_log(const std::string& text) const {
        for (int i = 0; i < 3000 && log().find(text) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Reads the log once more, so a line that came after the last round still counts. The
        // check is not fatal, which lets the caller go on to stop the daemon instead of leaving it
        // running.
        EXPECT_NE(log().find(text), std::string::npos) << "no \"" << text << "\" in the log:\n" << log();
    }
};

TEST_F(CmdlineRun, CheckOnlyLoadsAndEnds) {
    for (const char* sw : {"-n", "-?"}) {
        auto r = run_vornd({sw, cfg_path}, clean_env);
        // A configuration that passes the check ends with status 1, the same as a bad one, so only
        // the text tells the two apart.
        EXPECT_EQ(r.status, 1) << sw << r.err;
        EXPECT_NE(r.err.find("Exit on option '-n'"), std::string::npos) << sw << r.err;
        EXPECT_NE(log().find("Exit on option '-n'"), std::string::npos) << sw;
    }
}

TEST_F(CmdlineRun, BadConfigurationAborts) {
    struct bad_case {
        std::string extra;
        std::string reason;
    };
    // The line added to a good configuration, and a part of the reason the daemon must give for
    // refusing it.
    const bad_case cases[] = {
        {"no-such-keyword 1\n", "no-such-keyword: unknown keyword"},
        {"percents yes\n", "the syntax is incorrect for 'percents'"},
        {"oblksize 127\n", "127: incorrect value"},
    };
    for (const auto& c : cases) {
        write_config(c.extra);
        auto r = run_vornd({"-n", cfg_path}, clean_env);
        EXPECT_EQ(r.status, 1) << c.extra;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.extra << r.err;
        EXPECT_NE(r.err.find("error in configuration, aborting"), std::string::npos) << r.err;
        // The absence of this line shows that the run ended in the load and never got as far as
        // the check-only exit.
        EXPECT_EQ(r.err.find("Exit on option '-n'"), std::string::npos) << r.err;
    }
}

TEST_F(CmdlineRun, MissingConfigurationFileAborts) {
    auto r = run_vornd({"-n", tree.path("absent.conf")}, clean_env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("error in configuration, aborting"), std::string::npos) << r.err;
}

TEST_F(CmdlineRun, DumpPrintsAndEndsBeforeTheBanner) {
    // A dump wins over `-n`: with `-dn` the status is 0, not the 1 of a check-only run, and its
    // exit line does not appear.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-d", cfg_path}, {"-dn", cfg_path}, {"-v", "-d", cfg_path}}) {
        auto r = run_vornd(args, clean_env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("sysname"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\"Test System\""), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Vornd 1.0.4"), std::string::npos);
        // Holds both when the log has no start banner and when no log was made at all.
        EXPECT_EQ(log().find("BEGIN"), std::string::npos);
        EXPECT_EQ(r.err.find("Exit on option '-n'"), std::string::npos);
    }
}

TEST_F(CmdlineRun, BannerQuotesAndCuts) {
    const std::string long_word(150, 'w');
    auto r = run_vornd({"-n", cfg_path, "two words", "", long_word}, clean_env);
    EXPECT_EQ(r.status, 1);
    // Spells the arguments as the banner does: a blank before each word, and quotes around the
    // empty one and the one with a blank.
    std::string args = " -n " + cfg_path + " \"two words\" \"\" " + long_word;
    // Cuts to the banner's limit. The 150 w's make sure the text is longer than that; on a shorter
    // text resize would add null characters instead. The newline placed after it below proves that
    // nothing follows the cut.
    args.resize(127);
    const std::string banner = "BEGIN standalone, vornd/1.0.4/Linux" + args + "\n";
    const std::string text = log();
    EXPECT_NE(text.find(banner), std::string::npos) << text;
    // logged while the command line is read, before the log file is known
    EXPECT_NE(r.err.find("Extra parameters ignored"), std::string::npos) << r.err;
}

TEST_F(CmdlineRun, VerboseWithConfigRaisesConsoleLevel) {
    // The run to compare with: without `-v` the start banner does not reach the console, so its
    // presence below is the work of the switch.
    auto plain = run_vornd({"-n", cfg_path}, clean_env);
    EXPECT_EQ(plain.err.find("BEGIN standalone"), std::string::npos) << plain.err;

    auto r = run_vornd({"-v", "-n", cfg_path}, clean_env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("BEGIN standalone, vornd/1.0.4/Linux -v -n "), std::string::npos) << r.err;
}

TEST_F(CmdlineRun, QuietSilencesTheConsole) {
    // This setting brings the start banner to the console, as the first run confirms; without it
    // the second run would prove nothing about `-q`.
    write_config("conlog 4\n");
    auto loud = run_vornd({"-n", cfg_path}, clean_env);
    EXPECT_NE(loud.err.find("BEGIN standalone"), std::string::npos) << loud.err;

    auto r = run_vornd({"-q", "-n", cfg_path}, clean_env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("BEGIN standalone"), std::string::npos) << r.err;
    // Even a quiet run tells on the console why it ended.
    EXPECT_NE(r.err.find("Exit on option '-n'"), std::string::npos) << r.err;
}

TEST_F(CmdlineRun, PollsMadeBeforeCheckOnlyEnds) {
    // Covers a separate argument, an attached one without a zone, and one that is no address. The
    // missing zone is filled in as 2, so `5020/2` shows up in the log as 2:5020/2@fidonet.
    auto r = run_vornd({"-n", "-P", "2:5020/1", "-P5020/2", "-P", "not-an-address", cfg_path},
                       clean_env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Exit on option '-n'"), std::string::npos) << r.err;
    // The file name is net and node in hexadecimal, four digits each: 5020 is 139c and node 1 is
    // 0001.
    EXPECT_TRUE(tree.exists("outbound/139c0001.dlo"));
    EXPECT_TRUE(tree.exists("outbound/139c0002.dlo"));
    // in command-line order, and the text that is no address is skipped
    const std::string text = log();
    const auto first = text.find("2:5020/1@fidonet");
    const auto second = text.find("2:5020/2@fidonet");
    // Both must be found before they are compared, because npos is larger than any position and
    // would distort the order.
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_LT(first, second);
    EXPECT_LT(second, text.find("Exit on option '-n'"));
}

// Starts vornd without waiting for it; output goes to files in the tree.
pid_t spawn_vornd(const temp_tree& tree, const std::vector<std::string>& args) {
    pid_t pid = fork();
    // The child leaves this block only through execv or _exit. If it returned, a second copy of
    // the test program would carry on with the tests and clean up the tree its parent is using.
    if (pid == 0) {
        int out = open(tree.path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(tree.path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // _exit skips the exit handlers and stream buffers inherited from the test process, which
        // exit would run and flush a second time.
        if (out < 0 || err < 0) _exit(127);
        dup2(out, 1);
        dup2(err, 2);
        // Keeps a setting of the tester's own environment out of the daemon, as `clean_env` does
        // for the other runs.
        unsetenv("VORND_LOG");
        // execv wants pointers to writable characters, so the constant arguments are copied; the
        // copies must stay in place until the call.
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        std::string bin = VORND_BINARY;
        argv.push_back(bin.data());
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(bin.c_str(), argv.data());
        // Reached only if execv failed, since on success it does not return.
        _exit(127);
    }
    return pid;
}

// Waits for the child to end, sending SIGTERM after `grace`; its exit status.
int stop_vornd(pid_t pid, std::chrono::milliseconds grace) {
    int st = 0;
    const auto until = std::chrono::steady_clock::now() + grace;
    // With WNOHANG the call gives 0 as long as the child runs; once the child has ended it is
    // collected here and `st` holds its status. With a grace of 0 a running child gets SIGTERM in
    // the first round.
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
            kill(pid, SIGTERM);
            // Waits without a limit, so when this function returns the daemon has ended and its
            // log and files no longer change.
            waitpid(pid, &st, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A child killed by a signal is reported the way a shell does it: 128 plus the number, so 143
    // for SIGTERM (15).
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Watches for the pid file while the daemon runs, for up to a minute; its text once a
// whole line (other than `stale`, a text left there before the start) is there.
std::string watch_pid_file(pid_t pid, const std::string& path, const std::string& stale = {}) {
    for (int i = 0; i < 3000; ++i) {
        if (access(path.c_str(), F_OK) == 0) {
            std::string text = read_file(path);
            // The file may be seen after it is created but before its text is written; the newline
            // at the end marks the number as complete.
            if (!text.empty() && text.back() == '\n' && text != stale) return text;
        }
        // Zeroed so that si_pid stays 0 when waitid finds the child still running; it returns 0 in
        // that case as well as for an ended child.
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid != 0)
            break;  // ended (and left for stop_vornd to collect)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The daemon ended or the time ran out. Callers compare the text with the expected pid, so an
    // empty one fails their check.
    return {};
}

TEST_F(CmdlineRun, PidFileWrittenForServerAndRemovedAtExit) {
    for (const char* mode : {"-s", "-C"}) {  // server alone, and both managers
        write_config("pid-file " + pid_path + "\n");
        pid_t pid = spawn_vornd(tree, {mode, cfg_path});
        std::string seen = watch_pid_file(pid, pid_path);
        // The pid file can appear before start-up is through, so the log is awaited as well before
        // the daemon is told to stop.
        wait_log("servmgr started");
        stop_vornd(pid, std::chrono::milliseconds(0));
        // The number is that of the process started here, so the daemon must not move to another
        // process in these modes.
        EXPECT_EQ(seen, std::to_string(pid) + "\n") << mode;
        const std::string text = log();
        EXPECT_NE(text.find("created " + pid_path), std::string::npos) << mode << text;
        // The daemon tries to remove an old pid file before making its own; with none there, the
        // attempt leaves this line.
        EXPECT_NE(text.find("unlink_pid_file: " + pid_path + ": "), std::string::npos) << text;
        EXPECT_FALSE(tree.exists("vornd.pid")) << mode;
        // The next round reads the same log path, and lines left by this one would satisfy its
        // wait and its checks too early.
        std::remove(log_path.c_str());
    }
}

TEST_F(CmdlineRun, StalePidFileIsReplaced) {
    write_config("pid-file " + pid_path + "\n");
    tree.write("vornd.pid", "999999\n");
    pid_t pid = spawn_vornd(tree, {"-s", cfg_path});
    // The old text is a complete line as well, so without naming it here the watch could return it
    // before the daemon replaces it.
    std::string seen = watch_pid_file(pid, pid_path, "999999\n");
    wait_log("servmgr started");
    stop_vornd(pid, std::chrono::milliseconds(0));
    EXPECT_EQ(seen, std::to_string(pid) + "\n");
    const std::string text = log();
    EXPECT_NE(text.find("unexpected pid_file: " + pid_path + ": unlinked"), std::string::npos) << text;
    EXPECT_NE(text.find("created " + pid_path), std::string::npos) << text;
}

TEST_F(CmdlineRun, PidFileThatCannotBeMadeDoesNotStopStartup) {
    // The directory is never made, so creating the file must fail. No pid file can appear, and the
    // test waits on the log alone.
    const std::string bad = tree.path("no-such-dir/vornd.pid");
    write_config("pid-file " + bad + "\n");
    pid_t pid = spawn_vornd(tree, {"-s", cfg_path});
    wait_log("servmgr started");
    stop_vornd(pid, std::chrono::milliseconds(0));
    const std::string text = log();
    EXPECT_NE(text.find("Can't create " + bad + ": "), std::string::npos) << text;
    EXPECT_NE(text.find("BEGIN standalone"), std::string::npos) << text;
}

// The log line that holds `text`, or an empty text.
std::string line_with(const std::string& log_text, const std::string& text) {
    const auto at = log_text.find(text);
    if (at == std::string::npos) return {};
    const auto begin = log_text.rfind('\n', at);
    const auto end = log_text.find('\n', at);
    // Without an earlier newline `begin` is npos, and the unsigned arithmetic wraps so that `end -
    // begin - 1` is just `end`, the length of the first line. For "ab\ncd\n" and "cd", `begin` is
    // 2 and `end` is 5, which gives 2 characters from position 3.
    return log_text.substr(begin == std::string::npos ? 0 : begin + 1,
                           end == std::string::npos ? std::string::npos : end - begin - 1);
}

// A missing old pid file is a detail (level 8); any other failure to remove it is an
// error (level 1, marked "?").
TEST_F(CmdlineRun, PidFileRemovalFailureIsAnError) {
    // A directory in place of the pid file makes the removal fail for a reason other than a
    // missing file, and then blocks creating the file too.
    const std::string dir = tree.mkdir("pid-dir");
    write_config("pid-file " + dir + "\n");
    pid_t pid = spawn_vornd(tree, {"-s", cfg_path});
    wait_log("servmgr started");
    stop_vornd(pid, std::chrono::milliseconds(0));
    const std::string text = log();
    const std::string line = line_with(text, "unlink_pid_file: " + dir + ": ");
    ASSERT_FALSE(line.empty()) << text;
    EXPECT_EQ(line[0], '?') << line;
    EXPECT_NE(text.find("Can't create " + dir + ": "), std::string::npos) << text;
    EXPECT_TRUE(tree.exists("pid-dir"));

    // line_with returns the first match, so the second run starts with an empty log.
    std::remove(log_path.c_str());
    write_config("pid-file " + pid_path + "\n");
    pid = spawn_vornd(tree, {"-s", cfg_path});
    wait_log("servmgr started");
    stop_vornd(pid, std::chrono::milliseconds(0));
    const std::string missing = line_with(log(), "unlink_pid_file: " + pid_path + ": ");
    // Guards the index below, which needs at least one character.
    ASSERT_FALSE(missing.empty());
    EXPECT_EQ(missing[0], ' ') << missing;
}

TEST_F(CmdlineRun, ClientAloneWritesNoPidFile) {
    write_config("pid-file " + pid_path + "\n");
    // With nothing to poll the client ends by itself, so this run needs no signal and its status
    // can be checked.
    auto r = run_vornd({"-p", cfg_path}, clean_env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(tree.exists("vornd.pid"));
    EXPECT_EQ(log().find("created " + pid_path), std::string::npos);
}

}  // namespace
}  // namespace vornd
