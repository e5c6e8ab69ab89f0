// SPDX-License-Identifier: GPL-2.0-or-later
// A real session_state over a local socket pair, logged in (secure, with a 1.1 peer) as
// the node 2:5020/1 of the domain fidonet, whose outbound lies in a temporary tree. The
// base of the sender and receiver fixtures: they add their own settings and helpers.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/address.h"
#include "config/config_set.h"
#include "protocol/handlers.h"
#include "protocol/session.h"
#include "support/loopback.h"
#include "support/queued_messages.h"
#include "support/temp_tree.h"

namespace vornd::test {

class session_pair_test : public testing::Test {
protected:
    session_pair_test()
    {
        std::string error;
        add_domain({"fidonet", tree.path("out/outbound"), "2"}, cfg.domains, error);
        cfg.addresses.push_back(addr("2:5020/1"));
    }

    // Sets the session up on a fresh pair; the fixtures call it once their settings are in.
    void start_session()
    {
        EXPECT_TRUE(make_local_pair(pair));
        session_init(s, pair.a, nullptr, cfg);
        s.auth_state = auth_secure;
        s.remote_major = 1;
        s.remote_minor = 1;
    }

    // An address of the fidonet domain (the domain added when the text has none).
    ftn_address addr(const std::string& text) const
    {
        auto parsed = parse_ftn_address(text, cfg.domains);
        EXPECT_TRUE(parsed) << text;
        ftn_address a = parsed.value_or(ftn_address{});
        if (a.domain.empty()) a.domain = "fidonet";
        return a;
    }

    // The messages queued so far, taken off the queue.
    std::vector<queued> take_messages() { return take_queued_messages(s); }

    // Feeds the peer's message to its handler.
    int peer_says(int type, const std::string& text)
    {
        std::string copy = text;
        return handler_for(type)(s, copy.c_str(), copy.size(), cfg);
    }

    temp_tree tree;
    config_set cfg;
    socket_pair pair;
    session_state s;
};

}  // namespace vornd::test
