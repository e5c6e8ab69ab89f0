// SPDX-License-Identifier: GPL-2.0-or-later
// Two daemons share one outbound and call the same nodes at the same time: the busy
// and call flags keep every node to one session at a time, and every file is
// delivered exactly once.
#include <gtest/gtest.h>

#include <memory>

#include "support/delivery.h"
#include "support/relay.h"

namespace vornd::e2e {
namespace {

TEST(SharedOutbound, TwoProcessesNeverServeOneNodeTwice)
{
    const int nodes = 4;
    node first{"2:5020/1@fidonet", "First"}, second{"2:5020/1@fidonet", "Second"};
    // The second process works on the first one's outbound.
    std::filesystem::remove_all(second.path("out"));
    std::filesystem::create_directory_symlink(first.path("out"), second.path("out"));

    std::vector<std::unique_ptr<node>> peers;
    std::vector<std::unique_ptr<relay>> lines;
    std::vector<node*> receivers;
    delivery mail;
    for (int k = 0; k < nodes; ++k) {
        peers.push_back(std::make_unique<node>("2:5020/" + std::to_string(k + 2) + "@fidonet",
                                               "Peer" + std::to_string(k)));
        node& p = *peers.back();
        receivers.push_back(&p);
        // Slow lines, so that the calls of both processes overlap.
        lines.push_back(std::make_unique<relay>(p.port(), std::function<size_t(int)>{}, 400 * 1024));
        for (node* caller : {&first, &second})
            caller->add_extra("node " + p.address() + " " + lines.back()->host_entry() + " pw" +
                              std::to_string(k) + "\n");
        p.add_extra("node 2:5020/1@fidonet 127.0.0.1:9 pw" + std::to_string(k) + "\n");
        ASSERT_TRUE(p.start_listening({"-s"}));
    }
    // Files live in the first tree; both processes read the same flow files.
    auto queue_wave = [&](int wave) {
        for (int k = 0; k < nodes; ++k) {
            char flow[16];
            std::snprintf(flow, sizeof flow, "139c%04x.flo", k + 2);
            mail.queue(first, flow, std::string(1, 'w').append(std::to_string(wave)).append(1, 'n').append(std::to_string(k)).append(1, 'f'), 6, 30000);
        }
    };
    for (node* caller : {&first, &second}) caller->add_extra("maxclients 8\n");
    queue_wave(0);
    ASSERT_TRUE(first.start({"-c"}));
    ASSERT_TRUE(second.start({"-c"}));
    bool done = true;
    for (int wave = 1; wave <= 3 && done; ++wave) {
        done = wait_until([&] { return mail.complete(receivers); }, 60s);
        // The next wave appears while both processes are scanning.
        if (wave < 3) queue_wave(wave);
    }
    // Let late calls show themselves before the counts are taken.
    std::this_thread::sleep_for(2s);
    delivery_count c = mail.count(receivers);
    int most = 0, sessions = 0;
    for (auto& l : lines) {
        most = std::max(most, l->most_at_once());
        sessions += l->connections();
    }
    int done_first = first.log_count("done (to "), done_second = second.log_count("done (to ");
    std::printf("[ figures  ] shared outbound: nodes %d, files %d, sessions %d (first %d, second %d), "
                "most sessions at once per node %d, arrived %d, lost %d, duplicates %d\n",
                nodes, c.expected, sessions, done_first, done_second, most, c.arrived, c.lost,
                c.duplicates);
    EXPECT_TRUE(done) << first.log() << second.log();
    EXPECT_EQ(most, 1) << "a node was called by two sessions at once";
    EXPECT_EQ(c.arrived, c.expected);
    EXPECT_EQ(c.duplicates, 0);
    EXPECT_EQ(c.corrupt, 0);
    for (auto& p : peers) {
        EXPECT_FALSE(p->log_has("busy")) << p->log();
        EXPECT_EQ(p->stop(SIGTERM).status, 0);
    }
    EXPECT_EQ(first.stop(SIGTERM).status, 0);
    EXPECT_EQ(second.stop(SIGTERM).status, 0);
    EXPECT_TRUE(first.outbound_files(".bsy").empty());
    EXPECT_TRUE(first.outbound_files(".csy").empty());
}

}  // namespace
}  // namespace vornd::e2e
