// SPDX-License-Identifier: GPL-2.0-or-later
// The node table of one configuration (its records: config/node_record.h): adding an
// entry, the look-ups, the walk. Sorted by address and searched by binary search;
// find_node looks up, node_with_defnode also lets an unknown node fall back to the
// `defnode` entry when one is configured.
// Every lookup and addition takes the node-table lock (recursive); the marks are
// written outside it, so they are atomic.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "common/address.h"
#include "config/node_record.h"
#include "runtime/threads.h"

namespace vornd {

struct config_set;

// The address of the defnode entry: 0:0/0.0@defnode.
ftn_address defnode_address();

// The key of an address in the index: equal keys for addresses that compare equal.
std::string node_index_key(const ftn_address& addr);

// Adds the entry for the address or updates the existing one (the first password
// given for a node wins) and gives it. Never fails.
node_record* add_node(const ftn_address& addr, const node_fields& fields, const config_set& cfg);

// The entry listed for the address, or null. A look-up only: it adds nothing and
// rewrites nothing, not even for a configured defnode.
node_record* find_node(const ftn_address& addr, const config_set& cfg);

// The entry for the address with the defnode fall-back, under the node-table lock: an
// unknown address gets a new entry made from the defnode entry, and an entry that was
// not listed on a node line takes the defnode options again once it has expired (an
// hour after it was added or renewed). Null when the address is unknown and no defnode
// is configured. The entry given always has a host list ("-" when none).
node_record* node_with_defnode(const ftn_address& addr, const config_set& cfg);

// A copy of the entry's host list, taken under the node-table lock.
std::string node_hosts(const node_record& n);
// A copy of the entry's TLS pins, taken under the node-table lock.
std::vector<tls_pin> node_tls_pins(const node_record& n);

// Calls fn for every entry in address order under the node-table lock; stops at, and
// gives, the first non-zero result (0 when the walk completes). An entry without a host
// list gets it from node_with_defnode first. fn may call find_node and node_with_defnode.
int foreach_node(const std::function<int(node_record&)>& fn, const config_set& cfg);

}  // namespace vornd
