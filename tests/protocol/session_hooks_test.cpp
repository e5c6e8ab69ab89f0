// SPDX-License-Identifier: GPL-2.0-or-later
// What the layers above see of a session: the summary made from its state, and the
// hooks that get it with the session's lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_set.h"
#include "config/nodes.h"
#include "protocol/session.h"
#include "protocol/session_hooks.h"

namespace vornd {
namespace {

// Checks what the code above a session learns from it, and what it can give back. The first test
// fills a session_state by hand and reads the summary made from it. The others install a hook that
// queues a response and a delayed event, then announce an arrived file and look at the session's
// lists. The global hook record links test and hook: it sets the hook's answer and keeps what the
// hook saw.
ftn_address address(int zone, int net, int node, int point)
{
    ftn_address a;
    a.domain = "fidonet";
    a.zone = zone;
    a.net = net;
    a.node = node;
    a.point = point;
    return a;
}

TEST(SessionSummary, ACallNamesTheCalledNodeAndOnlyASecureLoginIsProtected)
{
    node_record called;
    called.address = address(2, 5020, 1, 0);
    session_state s;
    // A called node makes the session outgoing; the second session has none and counts as
    // incoming.
    s.called_node = &called;
    s.remote_addresses = {address(2, 5020, 1, 0), address(2, 5020, 9, 0)};
    s.accepted_count = 1;
    s.auth_state = auth_nonsecure;
    s.remote_freq_count = 2;
    // Over 32 bits, so a counter cut to that width on the way would read 0.
    s.bytes_received = uint64_t(1) << 33;
    s.files_sent = 3;
    session_summary w = session_summary_of(s);
    EXPECT_TRUE(w.outgoing);
    EXPECT_EQ(format_ftn_address(w.called_address), format_ftn_address(called.address));
    EXPECT_EQ(w.presented.size(), 2u);
    EXPECT_EQ(w.accepted_count, 1);
    EXPECT_FALSE(w.protected_session);
    EXPECT_TRUE(w.requests_announced);
    EXPECT_EQ(w.bytes_received, uint64_t(1) << 33);
    EXPECT_EQ(w.files_sent, 3);

    session_state in;
    in.auth_state = auth_secure;
    session_summary v = session_summary_of(in);
    EXPECT_FALSE(v.outgoing);
    EXPECT_TRUE(v.protected_session);
    EXPECT_FALSE(v.requests_announced);
}

// What the test hook saw, and what it answers.
struct hook_record {
    bool events_ran = true;
    std::vector<std::string> seen;
} hook;

bool queue_a_response(const session_summary& who, const session_lists& lists,
                      const std::string& path, const config_set&)
{
    // Takes the first presented address, so the session must have at least one.
    hook.seen.push_back(path + " from " + format_ftn_address(who.presented.front()));
    queue_entry response;
    response.path = path + ".rsp";
    response.action = 'a';  // delete at the end of the session
    lists.queue.push_back(response);
    lists.delayed.push_back({'e', "echo " + path});
    // The lists are filled whatever the answer, so a test can see what the session does with them
    // when no events ran.
    return hook.events_ran;
}

class SessionHooks : public testing::Test {
protected:
    void SetUp() override
    {
        // The record is global and would otherwise carry the paths and the answer of the previous
        // test.
        hook = {};
        session_hooks hooks;
        hooks.file_arrived = queue_a_response;
        install_session_hooks(hooks);
        s.remote_addresses = {address(2, 5020, 7, 0)};
    }
    // The hooks outlive the fixture, so they are cleared for the tests that follow.
    void TearDown() override { install_session_hooks({}); }
    session_state s;
    config_set cfg;
};

TEST_F(SessionHooks, ResponsesQueuedByTheEventsOfAFileAreTakenForTheEnd)
{
    announce_file_arrived(s, "/in/a.req", cfg);
    ASSERT_EQ(hook.seen, std::vector<std::string>{"/in/a.req from " +
                                                   format_ftn_address(address(2, 5020, 7, 0))});
    // Action 'a' is taken over by the session: the path goes to kill_list and the queued entry
    // gets action 0, so sending the response does not itself delete it.
    ASSERT_EQ(s.kill_list.size(), 1u);
    EXPECT_EQ(s.kill_list.front().path, "/in/a.req.rsp");
    EXPECT_EQ(s.queue.front().action, 0);
    EXPECT_TRUE(s.has_queue);
    ASSERT_EQ(s.delayed_events.size(), 1u);
    EXPECT_EQ(s.delayed_events.front().text, "echo /in/a.req");
}

TEST_F(SessionHooks, NothingIsTakenWhenTheFileHadNoEvents)
{
    hook.events_ran = false;
    announce_file_arrived(s, "/in/b.pkt", cfg);
    EXPECT_TRUE(s.kill_list.empty());
    // With the answer false the entry keeps its 'a', and neither kill_list nor has_queue changes.
    EXPECT_EQ(s.queue.front().action, 'a');
    EXPECT_FALSE(s.has_queue);
}

}  // namespace
}  // namespace vornd
