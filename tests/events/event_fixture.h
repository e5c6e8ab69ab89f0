// SPDX-License-Identifier: GPL-2.0-or-later
// A scratch tree with an inbound, an outbound and a configuration read from text, and
// the remote's values events see: what the event and request tests start from.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/config_set.h"
#include "events/event_context.h"
#include "log/log.h"
#include "runtime/threads.h"
#include "support/temp_tree.h"

namespace vornd::test {

inline bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

inline ftn_address address(int zone, int net, int node, int point = 0,
                           std::string domain = "fidonet")
{
    ftn_address a;
    a.domain = std::move(domain);
    a.zone = zone;
    a.net = net;
    a.node = node;
    a.point = point;
    return a;
}

class event_test_base : public testing::Test {
protected:
    event_test_base()
    {
        create_process_locks();
        tree.mkdir("in");
        tree.mkdir("out");
        peer.accepted = {address(2, 5020, 1), address(2, 5020, 2, 3)};
        peer.host_name = "node.example.org";
        peer.numeric_address = "192.0.2.7";
        peer.sysop = "Remote Sysop";
    }

    // Reads the base settings and `lines` (flag and exec entries, say).
    void configure(const std::string& lines)
    {
        std::string text = "sysname Test\nsysop Tester\nlocation Nowhere\nnodeinfo TCP\n"
                           "domain fidonet " + tree.path("out") + " 2\n"
                           "address 2:5020/999\n"
                           "inbound " + tree.path("in") + "\n" + lines;
        set_log_params(0, 0, "", {});
        cfg.reset(read_config(tree.write("vornd.conf", text)));
        ASSERT_TRUE(cfg) << text;
    }

    struct config_deleter {
        void operator()(config_set* c) const { delete c; }
    };

    temp_tree tree;
    std::unique_ptr<config_set, config_deleter> cfg;
    event_peer peer;
};

}  // namespace vornd::test
