// SPDX-License-Identifier: GPL-2.0-or-later
// Flags and commands bound to received files: immediate and delayed, the delayed list,
// and what an unsafe name costs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>
#include <vector>

#include "common/clock.h"
#include "events/delayed_events.h"
#include "events/event_fixture.h"
#include "events/file_events.h"
#include "protocol/session.h"
#include "support/log_capture.h"

namespace vornd {
namespace {

using test::has;

// The list of delayed events belongs to the fixture, so each test starts with an empty one and
// hands it to every call that may add to it.
class Events : public test::event_test_base {
protected:
    // Writes the file again on each call and gives the same path, so it can be used both as an
    // argument and in an expected text.
    std::string packet() const { return tree.write("in/0000abcd.pkt", "pkt"); }
    std::vector<delayed_event> delayed;
};

// Gives -1 for a file that cannot be read, which is lower than any time the tests compare it with.
time_t mtime_of(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

TEST_F(Events, ImmediateFlagIsCreatedEmptyOrTouched)
{
    std::string flag = tree.path("toss.flg");
    // The exclamation mark makes the flag immediate. Without it the flag goes to the delayed list.
    configure("flag !" + flag + " *.pkt\n");
    {
        test::log_capture log;
        // The result tells whether a command was matched, not a flag: the exec entry in the mask
        // test gives true, even though it is only delayed.
        EXPECT_FALSE(event_test(delayed, packet(), *cfg));
        EXPECT_TRUE(has(log.text(), "got *.pkt, creating " + flag + "\n")) << log.text();
    }
    EXPECT_TRUE(tree.exists("toss.flg"));
    EXPECT_EQ(test::read_file(flag), "");
    EXPECT_TRUE(delayed.empty());

    // The flag is set back to a time in January 1970, so a recent one afterwards can only come
    // from the second event. The 60 seconds below leave room for a slow run.
    struct utimbuf old {1000000, 1000000};
    ASSERT_EQ(::utime(flag.c_str(), &old), 0);
    event_test(delayed, packet(), *cfg);
    EXPECT_GE(mtime_of(flag), current_time() - 60);
}

TEST_F(Events, FlagThatCannotBeMadeIsLogged)
{
    // The parent directories do not exist, so creating the flag fails whatever rights the test
    // runs with.
    std::string flag = tree.path("no/such/dir/toss.flg");
    configure("flag !" + flag + " *.pkt\n");
    test::log_capture log;
    event_test(delayed, packet(), *cfg);
    EXPECT_TRUE(has(log.text(), "cannot raise flag " + flag + ": ")) << log.text();
}

TEST_F(Events, DelayedFlagIsHeldOnceAndRaisedAfterTheSession)
{
    std::string flag = tree.path("toss.flg");
    // Three files match these masks, but the list holds an action once, so a single flag remains.
    configure("flag " + flag + " *.pkt *.PKT\n");
    test::log_capture log;
    for (const char* name : {"in/1.pkt", "in/2.pkt", "in/3.PKT"})
        event_test(delayed, tree.write(name, "x"), *cfg);
    EXPECT_TRUE(has(log.text(), "got *.pkt, delayed creating " + flag)) << log.text();
    // Fatal, because the next line indexes the list.
    ASSERT_EQ(delayed.size(), 1u);
    EXPECT_EQ(delayed[0].kind, 'f');
    EXPECT_FALSE(tree.exists("toss.flg"));
    // A second capture separates what is logged when the list is run from what was logged during
    // the session.
    test::log_capture after;
    run_delayed_events(delayed);
    EXPECT_TRUE(tree.exists("toss.flg"));
    EXPECT_TRUE(delayed.empty());
    EXPECT_TRUE(has(after.text(), "Creating " + flag + "\n")) << after.text();
}

TEST_F(Events, MasksMatchTheWholePathIgnoringCase)
{
    // The mask includes the directory and differs from the packet's name in case, so both
    // properties are needed for a match.
    configure("exec \"cmd\" " + tree.path("in") + "/*.PKT\n"
              "flag !" + tree.path("any.flg") + " *.tic\n");
    test::log_capture log;
    EXPECT_TRUE(event_test(delayed, packet(), *cfg));
    EXPECT_TRUE(has(log.text(), "delayed starting cmd\n")) << log.text();
    EXPECT_FALSE(event_test(delayed, tree.write("in/x.txt", "x"), *cfg));
    EXPECT_FALSE(tree.exists("any.flg"));
}

TEST_F(Events, ImmediateCommandRunsNowWithTheMacrosFilled)
{
    configure("");
    std::string out = tree.path("ran");
    test::log_capture log;
    // The last argument selects running at once, where false would put the command on the delayed
    // list. Its output goes to a file, which shows what the shell really received.
    EXPECT_TRUE(event_run(delayed, "echo *F *A1 *H > " + out, packet(), peer, true));
    EXPECT_EQ(test::read_file(out), packet() + " 2:5020/2.3@fidonet node.example.org\n");
    EXPECT_TRUE(delayed.empty());
    EXPECT_TRUE(has(log.text(), "rc=0")) << log.text();
}

TEST_F(Events, DelayedCommandsRunNewestFirstEachOnce)
{
    configure("");
    std::string out = tree.path("order");
    // The repeated c1 and c2 are not added again and keep their first places, so the list is c1,
    // c2, c3. It is run from the end, and appending to one file records that order as c3, c2, c1.
    for (const char* c : {"c1", "c2", "c1", "c3", "c2"})
        event_run(delayed, std::string("echo ") + c + " >> " + out, packet(), peer, false);
    EXPECT_EQ(delayed.size(), 3u);
    EXPECT_FALSE(tree.exists("order"));
    test::log_capture log;
    run_delayed_events(delayed);
    EXPECT_EQ(test::read_file(out), "c3\nc2\nc1\n");
    EXPECT_TRUE(has(log.text(), "Running echo c3 >> " + out)) << log.text();
}

TEST_F(Events, UnsafeNameStopsTheCommandAndTheFileStays)
{
    configure("");
    std::string marker = tree.path("ran");
    for (const char* name : {"a;b.pkt", "$(touch " "x).pkt", "`x`.pkt", "a b.pkt", "a\nb.pkt"}) {
        SCOPED_TRACE(name);
        std::string file = tree.write(std::string("in/") + name, "x");
        test::log_capture log;
        // The touch comes before the macro, so the marker would appear if even the harmless first
        // part of the command were run. Its absence shows that the whole line was refused.
        EXPECT_FALSE(event_run(delayed, "touch " + marker + "; echo *F", file, peer, true));
        EXPECT_FALSE(event_run(delayed, "echo *F", file, peer, false));
        EXPECT_TRUE(has(log.text(), "Security problem. Execution aborted...")) << log.text();
        EXPECT_FALSE(has(log.text(), "executing")) << log.text();
        EXPECT_FALSE(tree.exists("ran"));
        // A refusal must cost only the command: the received file keeps its contents.
        EXPECT_TRUE(test::read_file(file) == "x");
        // A command without the name still runs.
        EXPECT_TRUE(event_run(delayed, "true *A0", file, peer, true));
    }
    // The refused commands were not put on the list for later, and the immediate ones do not
    // belong there.
    EXPECT_TRUE(delayed.empty());
}

TEST_F(Events, FullDelayedListDoesFurtherActionsAtOnce)
{
    configure("");
    // Fills the list to its limit with distinct flags, f0 to f1023, since equal ones would not be
    // counted.
    for (int i = 0; i < 1024; ++i) add_delayed_event(delayed, 'f', tree.path(std::string(1, 'f').append(std::to_string(i))));
    EXPECT_EQ(delayed.size(), 1024u);
    add_delayed_event(delayed, 'f', tree.path("f0"));  // already held: nothing
    test::log_capture log;
    // The 1025th action finds no room and is carried out right away, so it is neither lost nor
    // allowed to make the list longer.
    add_delayed_event(delayed, 'f', tree.path("late"));
    EXPECT_EQ(delayed.size(), 1024u);
    EXPECT_TRUE(tree.exists("late"));
    // The held flags still wait: a full list does not cause the earlier ones to be raised.
    EXPECT_FALSE(tree.exists("f0"));
    delayed.clear();
}

}  // namespace
}  // namespace vornd
