// SPDX-License-Identifier: GPL-2.0-or-later
// A session ready to send files: a temporary tree with an outbound for the domain
// fidonet, a configuration, and a real session_state over a local socket pair, logged
// in with a 1.1 peer. Helpers read back the queued messages and the data frames.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/address.h"
#include "config/config_set.h"
#include "config/nodes.h"
#include "support/loopback.h"
#include "outbound/queue.h"
#include "protocol/frames.h"
#include "protocol/handlers.h"
#include "protocol/session.h"
#include "support/queued_messages.h"
#include "support/session_pair.h"
#include "support/temp_tree.h"

namespace vornd::test {

class sender_test : public session_pair_test {
protected:
    sender_test() { start_session(); }

    queue_entry entry(const std::string& path, char kind = 0, char action = 0,
                      const std::string& address = "2:5020/2")
    {
        queue_entry e;
        e.address = addr(address);
        e.flavour = 'f';
        e.kind = kind;
        e.action = action;
        e.path = path;
        return e;
    }

    // The text of the one message queued, or "" when there is not exactly one.
    std::string only_message(int type)
    {
        auto msgs = take_messages();
        if (msgs.size() != 1 || msgs[0].type != type) {
            ADD_FAILURE() << "expected one " << message_name(type) << ", got " << msgs.size();
            return "";
        }
        return msgs[0].text;
    }

    // Data frames built until none is due: their contents, one text per frame.
    std::vector<std::string> data_frames(int limit = 100000)
    {
        std::vector<std::string> out;
        for (int i = 0; i < limit; ++i) {
            int n = next_data_frame(s, cfg);
            if (n < 0) break;
            unsigned len = (s.obuf[0] << 8) | s.obuf[1];
            EXPECT_EQ(len, static_cast<unsigned>(n));
            out.emplace_back(reinterpret_cast<const char*>(s.obuf.data() + 2), n);
        }
        return out;
    }

    static std::string joined(const std::vector<std::string>& frames)
    {
        std::string all;
        for (const auto& f : frames) all += f;
        return all;
    }

    // The M_FILE text a plain offer of the file at `path` reads.
    static std::string offer_of(const std::string& name, const std::string& path,
                                const std::string& offset = "0")
    {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return name + " " + std::to_string(st.st_size) + " " +
               std::to_string(static_cast<uint32_t>(st.st_mtime)) + " " + offset;
    }
};

}  // namespace vornd::test
