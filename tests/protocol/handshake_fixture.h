// SPDX-License-Identifier: GPL-2.0-or-later
// A login under test: a configuration read from a scratch tree (outbound, inbounds),
// a session_state on one end of a local socket pair, helpers that hand a message to
// its handler and that take the frames the session queued.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/log_capture.h"
#include "config/config_set.h"
#include "config/nodes.h"
#include "support/loopback.h"
#include "runtime/threads.h"
#include "protocol/frames.h"
#include "protocol/handlers.h"
#include "protocol/session.h"
#include "support/queued_messages.h"
#include "support/temp_tree.h"

namespace vornd::test {

class login_test : public testing::Test {
protected:
    login_test()
    {
        create_process_locks();
        tree.mkdir("in");
        tree.mkdir("insecure");
        tree.mkdir("box");
        tree.mkdir("out/outbound");
    }

    ~login_test() override
    {
        if (started) session_deinit(s, *cfg);
    }

    std::string base() const
    {
        return "sysname \"Test Node\"\n"
               "sysop Tester\n"
               "location Nowhere\n"
               "nodeinfo TCP,IP\n"
               "domain fidonet " + tree.path("out/outbound") + " 2\n"
               "address 2:5020/999\n"
               "inbound " + tree.path("in") + "\n"
               "inbound-nonsecure " + tree.path("insecure") + "\n";
    }

    // Reads the base configuration followed by `lines`.
    void load(const std::string& lines)
    {
        set_log_params(0, 0, "", {});
        cfg.reset(read_config(tree.write("main.conf", base() + lines)));
        ASSERT_TRUE(cfg) << "configuration did not load";
    }

    // Runs the session as if the process was started with -m.
    void no_cram_md5()
    {
        s.settings.no_cram_md5 = s.settings.no_crypt = true;
    }

    // Starts an incoming session (no address) or a call to `called`.
    void start(const char* called = nullptr, bool tcp = false)
    {
        ASSERT_TRUE(tcp ? make_tcp_pair(pair) : make_local_pair(pair));
        const node_record* node = nullptr;
        if (called) {
            ftn_address addr = *parse_ftn_address(called, cfg->domains);
            expand_ftn_address(addr, cfg->addresses, cfg->domains);
            node = node_with_defnode(addr, *cfg);
            ASSERT_NE(node, nullptr);
        }
        session_init(s, pair.a, node, *cfg);
        started = true;
    }

    // Ends the running session and starts another on a new pair, from a clean record.
    void restart(const char* called = nullptr, bool tcp = false)
    {
        if (started) session_deinit(s, *cfg);
        started = false;
        std::destroy_at(&s);
        std::construct_at(&s);
        pair.close_a();
        pair.close_b();
        start(called, tcp);
    }

    int feed(int type, const std::string& text)
    {
        return handler_for(type)(s, text.c_str(), text.size(), *cfg);
    }

    // The messages queued since the last call, in order; the queue is emptied.
    std::vector<queued> take() { return take_queued_messages(s); }

    // The last message of a type among those queued since the last take(); empty text
    // with type -1 when none.
    queued last_of(int type)
    {
        queued found{-1, ""};
        for (const queued& q : take())
            if (q.type == type) found = q;
        return found;
    }

    struct config_deleter {
        void operator()(config_set* c) const { delete c; }
    };

    temp_tree tree;
    std::unique_ptr<config_set, config_deleter> cfg;
    socket_pair pair;
    session_state s;
    bool started = false;
};

inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

}  // namespace vornd::test
