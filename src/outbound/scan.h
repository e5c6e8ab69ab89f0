// SPDX-License-Identifier: GPL-2.0-or-later
// The walks that find what waits for other nodes: each domain's outbound tree, in the
// normal layout (hexadecimal names, a directory per foreign zone, point directories) or
// the 4D layout (one flat directory of dotted decimal names), and the nodes' boxes.
// Found items go to queue_add_file (outbound/queue.h), into a queue or onto the node
// marks (outbound/marks.h).
#pragma once
#include <span>

#include "common/address.h"
#include "outbound/queue.h"

namespace vornd {

struct config_set;

// Every domain's outbound, then the boxes of every node in the node table.
void scan_outbound(ftn_queue* target, const config_set& cfg);

// The outbound files and then the boxes of these addresses. Unless `unconditional`
// is set, `send-if-pwd` skips addresses without a node password.
void scan_addresses(ftn_queue* target, std::span<const ftn_address> addrs,
                    bool unconditional, const config_set& cfg);

// Only the boxes of these addresses (the node's outbox, brakebox, filebox).
void scan_boxes(ftn_queue* target, std::span<const ftn_address> addrs, bool unconditional,
                const config_set& cfg);

}  // namespace vornd
