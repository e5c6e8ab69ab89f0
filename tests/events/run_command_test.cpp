// SPDX-License-Identifier: GPL-2.0-or-later
// Commands through the shell: exit codes, the detached forms, what a command inherits
// (descriptors, signal mask and dispositions) and that no started process is left
// unreaped.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "events/run_command.h"
#include "host/signals.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_tree.h"
#include "support/zombies.h"

namespace vornd {
namespace {

using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Waits up to a minute for a file to have content (a detached command writes it).
std::string wait_for_content(const std::string& path)
{
    for (int i = 0; i < 3000; ++i) {
        std::string text = test::read_file(path);
        if (!text.empty() && text.back() == '\n') return text;
        std::this_thread::sleep_for(20ms);
    }
    return test::read_file(path);
}

// Field `index` (1-based, as in proc(5)) of /proc/<pid>/stat.
long stat_field(pid_t pid, int index)
{
    std::string text = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string word;
    for (int i = 3; i <= index; ++i) rest >> word;
    return std::stol(word);
}

TEST(RunCommand, WaitsAndGivesTheExitCodeWithItsLogLines)
{
    test::log_capture log;
    EXPECT_EQ(run_command("exit 7"), 7);
    EXPECT_EQ(run_command("true"), 0);
    std::string text = log.text();
    EXPECT_TRUE(has(text, "executing `exit 7'")) << text;
    EXPECT_TRUE(has(text, "rc=7\n")) << text;
    EXPECT_TRUE(has(text, "rc=0\n")) << text;
}

TEST(RunCommand, ShellSyntaxIsTheCommandLines)
{
    test::temp_tree tree;
    std::string out = tree.path("out");
    EXPECT_EQ(run_command("echo one > " + out + " && echo two >> " + out), 0);
    EXPECT_EQ(test::read_file(out), "one\ntwo\n");
}

TEST(RunCommand, DetachedFormsReturnAtOnceWithoutRcAndLeaveNoZombie)
{
    test::temp_tree tree;
    for (std::string prefix : {"@", "@@"}) {
        SCOPED_TRACE(prefix);
        std::string out = tree.path("sid" + prefix);
        std::string gate = tree.path("gate" + prefix), ended = tree.path("ended" + prefix);
        test::log_capture log;
        // The shell reports its own session and process group, then lingers until the
        // test opens its gate: the call returns while the command still runs.
        int rc = run_command(prefix + "echo $(cut -d' ' -f5,6 /proc/$$/stat) > " + out +
                             "; while [ ! -e " + gate + " ]; do sleep 0.05; done; echo > " + ended);
        EXPECT_EQ(rc, -1);
        EXPECT_FALSE(tree.exists("ended" + prefix)) << "the call waited for the command";
        tree.write("gate" + prefix, "");
        EXPECT_EQ(wait_for_content(ended), "\n");
        std::string text = log.text();
        EXPECT_FALSE(has(text, "rc=")) << text;
        EXPECT_TRUE(has(text, "executing `" + prefix + "echo")) << text;

        std::istringstream ids(wait_for_content(out));
        long pgid = -1, sid = -1;
        ids >> pgid >> sid;
        EXPECT_GT(sid, 0);
        EXPECT_NE(sid, stat_field(getpid(), 6)) << "runs in a session of its own";
        EXPECT_NE(pgid, stat_field(getpid(), 5)) << "runs in a process group of its own";
    }
    // Both commands have ended; their processes are reaped by the daemon's side.
    for (int i = 0; i < 3000 && test::zombie_children(getpid()) != 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(test::zombie_children(getpid()), 0);
}

TEST(RunCommand, QuietDetachedCommandHasItsStandardStreamsOnDevNull)
{
    test::temp_tree tree;
    std::string out = tree.path("fds");
    // Read while the shell's own streams are in place (the substitution runs apart).
    run_command("@@x=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo $x > " + out);
    EXPECT_EQ(wait_for_content(out), "/dev/null /dev/null /dev/null\n");
}

TEST(RunCommand, ManyWaitedAndDetachedCommandsLeaveNoZombie)
{
    test::log_capture log;
    for (int i = 0; i < 20; ++i) {
        run_command("true");
        run_command("@true");
        run_command("@@true");
        run_command("exit 3");
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(test::zombie_children(getpid()), 0);
}

TEST(RunCommand, OrphanReaperCollectsDetachedCommandsButNoWaitedOne)
{
    // As the first process of a container would be: ended detached commands come
    // back to this process, and must not pile up, nor take a waited command's end.
    test::child_result r = test::run_in_child([] {
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) _exit(2);
        set_log_params(0, 0, "", {});
        int waited_rc = -1;
        std::thread waiter([&] { waited_rc = run_command("sleep 0.5; exit 5"); });
        for (int i = 0; i < 10; ++i) {
            run_command("@true");
            run_command("@@true");
            std::this_thread::sleep_for(50ms);
        }
        waiter.join();
        if (waited_rc != 5) _exit(3);
        std::this_thread::sleep_for(200ms);
        run_command("true");
        if (test::zombie_children(getpid()) != 0) _exit(4);
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(RunCommand, InheritsNoDescriptorButTheStandardStreams)
{
    test::temp_tree tree;
    // One opened with close-on-exec as everything in the daemon is, and one a library
    // could have opened without it.
    int cloexec = ::open(tree.write("a", "a").c_str(), O_RDONLY | O_CLOEXEC);
    int plain = ::open(tree.write("b", "b").c_str(), O_RDONLY);
    ASSERT_GE(cloexec, 0);
    ASSERT_GE(plain, 0);
    std::string out = tree.path("fds");
    // What the command sees: its standard streams and the directory ls reads.
    EXPECT_EQ(run_command("ls /proc/self/fd > " + out), 0);
    ::close(cloexec);
    ::close(plain);
    EXPECT_EQ(test::read_file(out), "0\n1\n2\n3\n");
}

TEST(RunCommand, StartsWithSignalsUnblockedAndAtTheirDefaults)
{
    // This thread blocks the break signals and SIGPIPE is ignored, as in the daemon;
    // a command must still be ended by them as usual.
    std::thread runner([] {
        block_break_signals();
        test::log_capture log;
        EXPECT_EQ(run_command("kill -TERM $$; sleep 5"), 128 + SIGTERM);
        EXPECT_EQ(run_command("kill -PIPE $$; sleep 5"), 128 + SIGPIPE);
        EXPECT_EQ(run_command("kill -INT $$; sleep 5"), 128 + SIGINT);
    });
    runner.join();
    ::signal(SIGPIPE, SIG_DFL);
}

}  // namespace
}  // namespace vornd
