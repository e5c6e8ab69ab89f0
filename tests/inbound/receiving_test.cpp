// The inbound on its own, with no session around it: a receiving_session's file goes
// from a fresh partial pair into the inbound, is announced before it is counted, and a
// missing pair leaves everything as it was.
#include "inbound/complete.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_set.h"
#include "inbound/partial.h"
#include "inbound/receiving.h"
#include "support/log_capture.h"
#include "support/temp_tree.h"

namespace vornd {
namespace {

class Receiving : public testing::Test {
protected:
    Receiving()
    {
        std::string error;
        add_domain({"fidonet", tree.path("out/outbound"), "2"}, cfg.domains, error);
        cfg.inbound = tree.mkdir("in");
        peer.inbound = cfg.inbound;
        peer.auth_state = auth_secure;
        ftn_address remote;
        remote.zone = 2, remote.net = 5020, remote.node = 9, remote.point = 0, remote.domain = "fidonet";
        peer.remote_addresses = {remote};
        peer.accepted_count = 1;
        peer.in.net_name = "mail.pkt";
        peer.in.size = 5;
        peer.in.time = 1700000000;
    }

    test::temp_tree tree;
    config_set cfg;
    receiving_session peer;
};

TEST_F(Receiving, FileMovesFromItsPairIntoTheInbound)
{
    std::string dt;
    ASSERT_EQ(find_tmp_name(dt, &peer.in, peer, cfg), tmp_created);
    EXPECT_EQ(test::read_file(partial_sibling(dt, ".hr")), "mail.pkt 5 1700000000 2:5020/9@fidonet\n");
    tree.write(dt.substr(tree.root().size() + 1), "12345");

    std::vector<std::string> arrivals;
    int counted_at_arrival = -1;
    peer.file_arrived = [&](const std::string& path) {
        arrivals.push_back(path);
        counted_at_arrival = peer.files_received;
    };
    test::log_capture log;
    ASSERT_EQ(complete_received_file(peer.in, peer, cfg), 1) << log.text();

    EXPECT_EQ(test::read_file(cfg.inbound + "/mail.pkt"), "12345");
    EXPECT_FALSE(tree.exists(dt.substr(tree.root().size() + 1)));
    EXPECT_FALSE(tree.exists(partial_sibling(dt, ".hr").substr(tree.root().size() + 1)));
    EXPECT_EQ(arrivals, std::vector<std::string>{cfg.inbound + "/mail.pkt"});
    EXPECT_EQ(counted_at_arrival, 0);
    EXPECT_EQ(peer.files_received, 1);
    EXPECT_EQ(peer.bytes_received, 5u);
    EXPECT_NE(log.text().find("rcvd: mail.pkt (5, "), std::string::npos) << log.text();
}

TEST_F(Receiving, WithoutAPairNothingIsPlacedOrCounted)
{
    bool announced = false;
    peer.file_arrived = [&](const std::string&) { announced = true; };
    test::log_capture log;
    EXPECT_EQ(complete_received_file(peer.in, peer, cfg), 0);
    EXPECT_NE(log.text().find("missing tmp file for mail.pkt!"), std::string::npos);
    EXPECT_FALSE(announced);
    EXPECT_EQ(peer.files_received, 0);
    EXPECT_FALSE(tree.exists("in/mail.pkt"));
}

TEST_F(Receiving, PairsLiveInTheTemporaryInboundWhenOneIsSet)
{
    EXPECT_EQ(partial_directory(peer, cfg), cfg.inbound);
    cfg.temp_inbound = tree.mkdir("tmp");
    EXPECT_EQ(partial_directory(peer, cfg), cfg.temp_inbound);
}

}  // namespace
}  // namespace vornd
