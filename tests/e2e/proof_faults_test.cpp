// SPDX-License-Identifier: GPL-2.0-or-later
// Faults in the middle of sessions: the sending or the receiving daemon killed with
// SIGKILL at random moments, connections cut at random byte offsets, and a reload of
// the configuration under 50 running sessions. Every file arrives once and intact.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "support/delivery.h"
#include "support/relay.h"
#include "support/two_nodes.h"

namespace vornd::e2e {
namespace {

// Rounds of faults: $PROOF_ROUNDS, or `fallback`.
int rounds(int fallback)
{
    const char* env = std::getenv("PROOF_ROUNDS");
    return env && std::atoi(env) > 0 ? std::atoi(env) : fallback;
}

// a sends to b through a relay.
class Faults : public two_nodes_test {
protected:
    Faults() : two_nodes_test("Sender", "Receiver") {}
    delivery mail;

    // `extra` holds settings both daemons get.
    void connect_through(const relay& r, const std::string& extra = "") {
        for (node* n : {&a, &b}) n->add_extra(extra);
        a.add_extra("node " + b.address() + " " + r.host_entry() + " secret\n");
        b.know(a, "secret");
    }

    // Waits until b holds every file, for as long as files keep arriving or leaving
    // a's spool, partials keep growing, or `more_signs` changes.
    bool delivered(std::chrono::seconds still, const std::function<long()>& more_signs = {}) {
        return mail.wait_while_moving({&b}, still, more_signs);
    }

    void expect_exactly_once(const char* what, int faults) {
        delivery_count c = mail.count({&b});
        std::printf("[ figures  ] %s: files %d, faults injected %d, sessions %d (%d refused as "
                    "busy), resumes %d, arrived %d, still in the sender's spool %d, lost %d, "
                    "duplicates %d, corrupt %d\n",
                    what, c.expected, faults, b.log_count("incoming session with"),
                    b.log_count("busy, drop the session"),
                    b.log_count("have ") - b.log_count("already have"), c.arrived, c.waiting,
                    c.lost, c.duplicates, c.corrupt);
        std::fflush(stdout);
        EXPECT_EQ(c.arrived, c.expected) << tail(a.log()) << tail(b.log());
        EXPECT_EQ(c.lost, 0);
        EXPECT_EQ(c.duplicates, 0);
        EXPECT_EQ(c.corrupt, 0);
        // The sender's spool is empty once everything was confirmed.
        EXPECT_TRUE(wait_until([&] { return files_under(a.path("files")).empty(); }, 15s));
    }

    // The end of a long log: enough to see what went wrong last.
    static std::string tail(const std::string& log) {
        constexpr size_t keep = 200000;
        return log.size() <= keep ? log : "...\n" + log.substr(log.size() - keep);
    }
};

TEST_F(Faults, SigkillOfEitherSideAtRandomMoments)
{
    // The files of one round are about half a second of data at this rate, and a
    // session has one to two rounds of work waiting, so a kill lands anywhere from the
    // opening to the end of a batch. Stale flags of a killed process go after 2
    // seconds: every batch is shorter.
    relay line(b.port(), {}, 300 * 1024);
    connect_through(line, "kill-old-bsy 2\n");
    const int faults = rounds(6);
    constexpr int files_per_round = 4;
    // Mail keeps coming: a round's files are queued whenever less than two rounds of
    // work wait in the spool.
    int queued = 0;
    auto queue_round = [&] {
        if (mail.count({&b}).waiting >= 2 * files_per_round) return;
        mail.queue(a, "139c0002.flo", "k", files_per_round, 25000, queued);
        queued += files_per_round;
    };
    queue_round();
    std::mt19937 rng(4711);
    ASSERT_TRUE(b.start_listening());
    ASSERT_TRUE(a.start({"-c"}));
    int kills = 0;
    int sessions = 0;  // connections before the session of this round
    for (int round = 0; round < faults; ++round) {
        // Some moment of the next session, from its opening to its end.
        if (!wait_until([&] { return line.connections() > sessions; }, 30s)) {
            ADD_FAILURE() << "no session in round " << round << "\n" << tail(a.log()) << tail(b.log());
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1000));
        node& victim = rng() % 2 ? a : b;
        victim.stop(SIGKILL);
        ++kills;
        sessions = line.connections();
        if (&victim == &a) ASSERT_TRUE(a.start({"-c"}));
        else ASSERT_TRUE(b.start_listening());
        if (round + 1 < faults) queue_round();
        if (round % 50 == 49) {
            delivery_count c = mail.count({&b});
            std::printf("[ progress ] %d kills, %d of %d arrived, %d waiting, %d lost\n", kills,
                        c.arrived, c.expected, c.waiting, c.lost);
            std::fflush(stdout);
        }
    }
    EXPECT_TRUE(delivered(60s, [&] { return line.connections(); })) << tail(a.log()) << tail(b.log());
    expect_exactly_once("sigkill", kills);
    EXPECT_TRUE(a.running() && b.running());
}

TEST_F(Faults, ConnectionsCutAtRandomOffsets)
{
    std::mt19937 rng(1234);
    // Each cut comes before a whole batch got through. A connection that ends before
    // its cut (a session refused as busy while the other side still ends the last one)
    // leaves the cut to the next.
    std::vector<size_t> cuts(rounds(12));
    for (auto& c : cuts) c = 1 + rng() % 60000;
    std::atomic<const relay*> self{nullptr};  // set once the relay exists, read by its thread
    relay line(b.port(), [&](int) {
        int done = self.load()->cuts();
        return done < static_cast<int>(cuts.size()) ? cuts[static_cast<size_t>(done)] : 0;
    });
    self = &line;
    // No process dies here, so every flag is released by its holder.
    connect_through(line);
    // A cut connection finishes at most two files (the rest of a partial and one more),
    // so with two files per cut and two more there is always work left to cut.
    mail.queue(a, "139c0002.flo", "cut", 2 * static_cast<int>(cuts.size()) + 2, 40000);
    ASSERT_TRUE(b.start_listening());
    ASSERT_TRUE(a.start({"-c"}));
    // Every cut connection is a sign of work going on.
    EXPECT_TRUE(delivered(60s, [&] { return line.connections(); }))
        << line.connections() << " connections\n" << tail(a.log()) << tail(b.log());
    expect_exactly_once("cuts", line.cuts());
    EXPECT_EQ(line.cuts(), static_cast<int>(cuts.size()));
    EXPECT_TRUE(a.running() && b.running());
}

// The configuration text of `n` with another system name and non-secure inbound.
std::string changed_config(const node& n)
{
    std::string text = n.config_text();
    auto swap = [&](const std::string& from, const std::string& to) {
        size_t at = text.find(from);
        if (at != std::string::npos) text.replace(at, from.size(), to);
    };
    swap("sysname \"Before\"", "sysname \"After\"");
    swap("inbound-nonsecure " + n.path("in-insecure"), "inbound-nonsecure " + n.path("in-after"));
    return text;
}

TEST(Reload, RunningSessionsKeepTheirConfiguration)
{
    const int n = 50;
    node daemon{"2:5020/1@fidonet", "Before"};
    daemon.add_extra("maxservers 200\ntimeout 60\n");
    std::filesystem::create_directories(daemon.path("in-after"));
    ASSERT_TRUE(daemon.start_listening({"-C", "-s"}));

    // n sessions opened under the first configuration, their openings read.
    std::vector<raw_peer> old_peers(n);
    std::vector<std::string> words(n);
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(old_peers[i].connect(daemon.port()));
        std::string error;
        ASSERT_TRUE(read_opening(old_peers[i], words[i], error, 10s)) << error;
    }
    daemon.write_changed_config(changed_config(daemon));
    // The listener looks for changes when a wait ends without a connection; then a new
    // session shows the new configuration.
    ASSERT_TRUE(daemon.wait_log("Reloading configuration...", 15s)) << daemon.log();
    {
        raw_peer p;
        frame f;
        std::string sys;
        ASSERT_TRUE(p.connect(daemon.port()));
        while (sys.empty() && p.read_frame(f, 5s))
            if (f.command && f.type == M_NUL && f.data.rfind("SYS ", 0) == 0) sys = f.data;
        EXPECT_EQ(sys, "SYS After");
    }
    auto plan_for = [](const std::string& address, const std::string& name) {
        session_plan p;
        p.address = address;
        outgoing_file f;
        f.name = name;
        f.data = file_content(static_cast<int>(name.size()), 1, 5000);
        p.files = {f};
        return p;
    };
    // All but the last old session finish: the old configuration stays loaded.
    std::vector<session_result> results(n);
    {
        std::vector<std::thread> callers;
        for (int i = 0; i < n - 1; ++i)
            callers.emplace_back([&, i] {
                results[i] = continue_session(
                    old_peers[i], plan_for("2:5021/" + std::to_string(i + 1) + "@fidonet",
                                           "old" + std::to_string(i) + ".dat"), words[i]);
            });
        for (auto& t : callers) t.join();
    }
    // New sessions take the new settings meanwhile.
    session_result fresh = run_session(daemon.port(), plan_for("2:5022/1@fidonet", "new.dat"));
    EXPECT_TRUE(fresh.finished) << fresh.error;
    EXPECT_TRUE(std::filesystem::exists(daemon.path("in-after/new.dat")));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(daemon.log_has("previous config is no longer in use, unloading"))
        << "an old session still runs";
    results[n - 1] = continue_session(old_peers[n - 1],
                                      plan_for("2:5021/" + std::to_string(n) + "@fidonet",
                                               "old" + std::to_string(n - 1) + ".dat"),
                                      words[n - 1]);
    EXPECT_TRUE(daemon.wait_log("previous config is no longer in use, unloading")) << daemon.log();
    for (int i = 0; i < n; ++i) {
        EXPECT_TRUE(results[i].finished) << i << ": " << results[i].error;
        // The first configuration's inbound.
        EXPECT_TRUE(std::filesystem::exists(daemon.path("in-insecure/old" + std::to_string(i) + ".dat"))) << i;
    }
    EXPECT_EQ(daemon.log_count("previous config is no longer in use, unloading"), 1);
    EXPECT_EQ(daemon.stop(SIGTERM).status, 0);
}

}  // namespace
}  // namespace vornd::e2e
