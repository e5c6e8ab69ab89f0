// SPDX-License-Identifier: GPL-2.0-or-later
// Busy flags that a crash leaves behind: a daemon killed in the middle of a session
// and started again as an answering daemon, the same caller calling at once. With
// local-outbound the flag of the killed process goes at start-up; without it the
// flag goes once it is older than kill-old-bsy. A flag of a live process, or one
// that holds no process id, stays.
#include <gtest/gtest.h>

#include "support/vornp_client.h"

namespace vornd::e2e {
namespace {

constexpr int kill_old_bsy = 4;
const char* const caller = "2:5020/1@fidonet";

class busy_after_crash : public testing::Test {
protected:
    node daemon{"2:5020/2@fidonet", "Answering"};
    std::string flag = daemon.path("out/139c0001.bsy");

    void configure(bool local_outbound, int old_bsy = kill_old_bsy) {
        daemon.add_extra(std::string("node ") + caller + " - secret\n" +
                         "kill-old-bsy " + std::to_string(old_bsy) + "\n" +
                         (local_outbound ? "local-outbound\n" : ""));
    }

    session_plan plan(const std::string& name) const {
        session_plan p;
        p.address = caller;
        p.password = "secret";
        p.step_limit = 10s;
        p.files = {outgoing_file{name, file_content(1, name.size(), 3000)}};
        return p;
    }

    // Opens a session on `peer` that logs in, so that the daemon holds the caller's flag.
    void log_in(raw_peer& peer) {
        ASSERT_TRUE(peer.connect(daemon.port()));
        std::string challenge, error;
        ASSERT_TRUE(read_opening(peer, challenge, error, 10s)) << error;
        ASSERT_TRUE(peer.send_message(M_ADR, caller));
        ASSERT_TRUE(peer.send_message(M_PWD, password_text("secret", challenge)));
        frame f;
        while (peer.read_frame(f, 10s) && !(f.command && f.type == M_OK)) {
        }
        ASSERT_TRUE(f.command && f.type == M_OK) << daemon.log();
        ASSERT_TRUE(std::filesystem::exists(flag)) << daemon.log();
    }

    // A session that has logged in and holds the caller's flag, then the daemon killed.
    void kill_in_session() {
        ASSERT_TRUE(daemon.start_listening({"-s"}));
        raw_peer peer;
        ASSERT_NO_FATAL_FAILURE(log_in(peer));
        daemon.stop(SIGKILL);
        ASSERT_TRUE(std::filesystem::exists(flag));
    }
};

TEST_F(busy_after_crash, WithLocalOutboundTheCallerGetsAFullSessionAtOnce) {
    configure(true);
    kill_in_session();
    const std::string dead = slurp(flag);
    ASSERT_TRUE(daemon.start_listening({"-s"}));
    session_result r = run_session(daemon.port(), plan("first.pkt"));
    EXPECT_TRUE(r.logged_in && r.finished) << r.error << daemon.log();
    EXPECT_EQ(r.confirmed, 1);
    EXPECT_TRUE(daemon.log_has("removed " + flag + ": process " +
                               dead.substr(0, dead.find('\n')) + " is not running"))
        << daemon.log();
    EXPECT_FALSE(std::filesystem::exists(flag));  // released at the session's end
}

TEST_F(busy_after_crash, WithoutItTheFlagGoesAfterKillOldBsy) {
    configure(false);
    kill_in_session();
    const auto killed = steady::now();
    ASSERT_TRUE(daemon.start_listening({"-s"}));
    // However long the start took on a busy machine, the flag is fresh when the first
    // caller comes: its time is set to now.
    ASSERT_EQ(::utimensat(AT_FDCWD, flag.c_str(), nullptr, 0), 0);
    session_result first = run_session(daemon.port(), plan("early.pkt"));
    EXPECT_FALSE(first.logged_in);
    EXPECT_NE(first.error.find("M_BSY"), std::string::npos) << first.error;

    session_result later;
    ASSERT_TRUE(wait_until(
        [&] {
            later = run_session(daemon.port(), plan("later.pkt"));
            return later.logged_in;
        },
        std::chrono::seconds(kill_old_bsy + 8)))
        << later.error << daemon.log();
    EXPECT_TRUE(later.finished) << later.error;
    EXPECT_EQ(later.confirmed, 1);
    // The flag was touched within the last half of kill-old-bsy before the kill.
    EXPECT_GE(std::chrono::duration<double>(steady::now() - killed).count(), kill_old_bsy / 2.0);
    EXPECT_TRUE(daemon.log_has("found old .bsy file for 2:5020/1@fidonet")) << daemon.log();
}

TEST_F(busy_after_crash, FlagOfALiveProcessOrWithoutAProcessIdStays) {
    // An hour for kill-old-bsy: on a slow machine the daemon's start may take longer
    // than the short limit of the other cases, and the flag would go for its age.
    configure(true, 3600);
    for (const std::string& content : {std::to_string(::getpid()) + "\n", std::string("busy\n")}) {
        spit(flag, content);
        ASSERT_TRUE(daemon.start_listening({"-s"}));
        // Fresh when the caller comes, however long the start took: kill-old-bsy is not
        // what keeps this flag.
        ASSERT_EQ(::utimensat(AT_FDCWD, flag.c_str(), nullptr, 0), 0);
        session_result r = run_session(daemon.port(), plan("refused.pkt"));
        EXPECT_FALSE(r.logged_in) << content;
        EXPECT_NE(r.error.find("M_BSY"), std::string::npos) << r.error;
        EXPECT_EQ(slurp(flag), content);
        daemon.stop();
        EXPECT_EQ(slurp(flag), content);
    }
}

// A session that waits on a silent peer does not touch its flags itself; they stay
// younger than kill-old-bsy all the same, so no other process takes them for stale.
TEST_F(busy_after_crash, FlagsOfASilentSessionStayFresh) {
    configure(false);
    daemon.add_extra("timeout 60\n");
    ASSERT_TRUE(daemon.start_listening({"-s"}));
    raw_peer peer;
    ASSERT_NO_FATAL_FAILURE(log_in(peer));
    long oldest = 0;
    for (auto end = steady::now() + std::chrono::seconds(2 * kill_old_bsy); steady::now() < end;
         std::this_thread::sleep_for(200ms)) {
        struct stat st {};
        ASSERT_EQ(::stat(flag.c_str(), &st), 0);
        oldest = std::max(oldest, static_cast<long>(std::time(nullptr) - st.st_mtime));
    }
    EXPECT_LE(oldest, kill_old_bsy / 2 + 1) << daemon.log();
}

}  // namespace
}  // namespace vornd::e2e
