// SPDX-License-Identifier: GPL-2.0-or-later
// The inbound on its own, with no session around it: a receiving_session's file goes
// from a fresh partial pair into the inbound, is announced before it is counted, and a
// missing pair leaves everything as it was, and a file whose name in the inbound cannot
// be synced is not counted as received.
#include "inbound/complete.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "config/config_set.h"
#include "inbound/partial.h"
#include "inbound/receiving.h"
#include "support/log_capture.h"
#include "support/temp_tree.h"

namespace {
std::atomic<bool> fail_directory_syncs{false};
}

// This program's fsync passes every call through to the system's, unless a test asks it
// to fail the syncs of directories.
extern "C" int fsync(int fd)
{
    using fsync_call = int (*)(int);
    static const fsync_call system_fsync = reinterpret_cast<fsync_call>(dlsym(RTLD_NEXT, "fsync"));
    struct stat st;
    if (fail_directory_syncs && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EIO;
        return -1;
    }
    return system_fsync(fd);
}

namespace vornd {
namespace {

struct directory_syncs_fail {
    directory_syncs_fail() { fail_directory_syncs = true; }
    ~directory_syncs_fail() { fail_directory_syncs = false; }
};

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

TEST_F(Receiving, FileWhoseNameInTheInboundCannotBeSyncedIsNotCounted)
{
    std::string dt;
    ASSERT_EQ(find_tmp_name(dt, &peer.in, peer, cfg), tmp_created);
    tree.write(dt.substr(tree.root().size() + 1), "12345");
    bool announced = false;
    peer.file_arrived = [&](const std::string&) { announced = true; };

    test::log_capture log;
    int result;
    {
        directory_syncs_fail failing;
        result = complete_received_file(peer.in, peer, cfg);
    }
    EXPECT_EQ(result, 0) << log.text();
    EXPECT_NE(log.text().find("fsync " + cfg.inbound + ": "), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("rcvd: mail.pkt"), std::string::npos) << log.text();
    EXPECT_FALSE(announced);
    EXPECT_EQ(peer.files_received, 0);
    EXPECT_EQ(peer.bytes_received, 0u);
    // The data is in the inbound and its pair is used up: no stale header is resumed.
    EXPECT_EQ(test::read_file(cfg.inbound + "/mail.pkt"), "12345");
    EXPECT_FALSE(tree.exists(partial_sibling(dt, ".hr").substr(tree.root().size() + 1)));
}

TEST_F(Receiving, PairsLiveInTheTemporaryInboundWhenOneIsSet)
{
    EXPECT_EQ(partial_directory(peer, cfg), cfg.inbound);
    cfg.temp_inbound = tree.mkdir("tmp");
    EXPECT_EQ(partial_directory(peer, cfg), cfg.temp_inbound);
}

}  // namespace
}  // namespace vornd
