// SPDX-License-Identifier: GPL-2.0-or-later
// What a session has queued for its peer, read back as message type and text: how the
// protocol tests see what a handler or a step answered.
#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "protocol/frames.h"
#include "protocol/session.h"

namespace vornd::test {

struct queued {
    int type = -1;
    std::string text;
    bool operator==(const queued&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const queued& q)
{
    const char* name = message_name(q.type);
    return os << (name ? name : "?") << " \"" << q.text << "\"";
}

// The messages queued so far, in order, taken off the session's queue.
inline std::vector<queued> take_queued_messages(session_state& s)
{
    std::vector<queued> out;
    for (const queued_message& m : s.message_queue)
        out.push_back({m.frame.at(2), std::string(m.frame.begin() + 3, m.frame.end())});
    s.message_queue.clear();
    return out;
}

}  // namespace vornd::test
