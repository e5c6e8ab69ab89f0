// SPDX-License-Identifier: GPL-2.0-or-later
// What the sending side of a session keeps: the queue and the flow file it sends from,
// the file on offer, the files sent and waiting for their confirmation, the flow files
// confirmed from, the files to delete at the end, and how the batch stands.
//
// Threads: owned by the session's thread, like the session.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "inbound/receiving.h"
#include "outbound/queue.h"
#include "protocol/flow_index.h"

namespace vornd {

// A file to delete at the session's end: action 's' only when it succeeded, 0 always.
struct kill_entry {
    std::string path;
    char action = 0;
};

struct sender_state {
    bool our_eob_sent = false;
    bool waiting_for_get = false;
    bool waiting_for_got = false;
    bool empty_frame_due = false;
    bool skipped = false;
    char highest_flavour = 'h';

    transfer_file out, flow;                   // the file on offer; the open flow file
    std::deque<transfer_file> sent_list;       // a removed entry has an empty net name
    std::vector<flow_index> flow_indexes;      // flow files confirmed from, a few at most
    bool has_queue = false;                    // a queue exists (it may be empty)
    ftn_queue queue;
    std::vector<kill_entry> kill_list;
    std::vector<std::string> not_to_send;

    int files_sent = 0;
    uint64_t bytes_sent = 0;
};

}  // namespace vornd
