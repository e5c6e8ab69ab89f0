// SPDX-License-Identifier: GPL-2.0-or-later
// What the receiving side of a session keeps beside the receiving_session the inbound
// works on: the file offered while one is still coming in, the files written whole and
// not yet confirmed, what the partial holds, the M_GETs not yet answered, the files
// received in this batch and the event actions to run after the close.
//
// Threads: owned by the session's thread, like the session.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "inbound/receiving.h"
#include "protocol/delayed_event.h"

namespace vornd {

struct receiver_state {
    bool peer_eob_received = false;
    int pending_get_count = 0;

    transfer_file pending_received;            // `in` is in receiving_session
    // Received files written whole, closed, and not yet confirmed: made safe together and
    // then answered with their M_GOTs, in order (receiver.h). Only while
    // `group_confirmations` is set (the session loop sets it); otherwise each file is
    // confirmed as it ends.
    std::vector<transfer_file> unconfirmed;
    std::chrono::steady_clock::time_point unconfirmed_since;
    bool group_confirmations = false;
    uint64_t in_length = 0;                    // what the partial of `in` holds, while
                                               // its plain data is written
    std::vector<std::string> received_files;
    std::vector<delayed_event> delayed_events;
};

}  // namespace vornd
