// SPDX-License-Identifier: GPL-2.0-or-later
// The steps of the peer's M_ADR that have rules of their own: one password over all
// addresses, and the session rates gathered from the accepted addresses' nodes.
#include <gtest/gtest.h>

#include "config/nodes.h"
#include "protocol/aka.h"
#include "protocol/ratelimit.h"
#include "protocol/session.h"

namespace vornd {
namespace {

TEST(ReconcilePassword, OnePasswordOverAllAddresses)
{
    struct row {
        const char* name;
        bool call;              // a call (to a node whose password is `session`)
        const char* session;    // the session's password before the step
        int auth_state;
        const char* node;       // the presented address's node
        int node_md;
        aka_step step;
        const char* after;      // the session's password after it
        int md_after;
    };
    const row rows[] = {
        {"the first password is the session's", false, "-", auth_none, "a", 1, aka_step::take, "a", 1},
        {"the same password adds its -md", false, "a", auth_none, "a", 1, aka_step::take, "a", 1},
        {"another password fails an answered login", false, "a", auth_none, "b", 0, aka_step::drop, "", 0},
        {"another password drops the aka of a call", true, "a", auth_none, "b", 0, aka_step::drop, "a", 0},
        {"no password after a login without one", false, "-", auth_nonsecure, "a", 0, aka_step::drop, "-", 0},
        {"a node without password changes nothing", false, "a", auth_none, "-", 1, aka_step::take, "a", 0},
        {"a failed password stays failed", false, "", auth_none, "a", 1, aka_step::take, "", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        node_record called;
        called.password = r.session;
        session_state s;
        if (r.call) s.called_node = &called;
        s.password = r.session;
        s.auth_state = r.auth_state;
        node_record node;
        node.password = r.node;
        if (std::string(r.node) != "-") node.out_password = r.node;
        node.md = r.node_md;
        EXPECT_EQ(reconcile_password(s, node, "2:5020/1@fidonet"), r.step);
        EXPECT_EQ(s.password, r.after);
        EXPECT_EQ(s.md_flag, r.md_after);
        s.called_node = nullptr;
    }
}

TEST(GatheredSessionRates, FromTheAcceptedNodes)
{
    struct row {
        const char* name;
        std::vector<long> settings;  // of the listed nodes
        long defnode;                // rate_not_set: no defnode
        long rate;
        int percent;
    };
    const row rows[] = {
        {"the smallest absolute rate", {4096, 2048}, rate_not_set, 2048, 0},
        {"the smallest percentage beside it", {-50, 8192, -20}, rate_not_set, 8192, 20},
        {"0 on any node lifts the limit", {2048, 0}, -10, 0, 0},
        {"a node without -bw counts as 100 percent", {rate_not_set}, 1024, 0, 100},
        {"none of them: the defnode's rate", {}, 1024, 1024, 0},
        {"none of them: the defnode's percentage", {}, -30, 0, 30},
        {"none and no defnode: no limit", {}, rate_not_set, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        rate_gather g;
        for (long setting : r.settings) g.add(setting);
        rate_limiter limiter;
        g.settle(limiter, r.defnode, r.defnode != rate_not_set, "send");
        EXPECT_EQ(limiter.session_rate, r.rate);
        EXPECT_EQ(limiter.session_percent, r.percent);
    }
}

}  // namespace
}  // namespace vornd
