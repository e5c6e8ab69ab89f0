// SPDX-License-Identifier: GPL-2.0-or-later
// The marks the scan leaves on the node table: each node's best mail and files
// flavours, its hold and its busy or call mark. The client manager picks the next node
// to call from them; the queue listing prints them. Every call takes the node-table lock.
#pragma once
#include <cstdio>

namespace vornd {

struct config_set;
struct node_record;

// Clears hold-until, both flavours and the busy mark of every node.
void queue_clear_marks(const config_set& cfg);

// The most urgent node that is due: no busy mark, a host list other than "-", no hold
// in force, best flavour above hold. With `take` its flavours are cleared and it is
// marked 'c' so that it is not handed out again before the next scan.
node_record* next_node_to_call(const config_set& cfg, bool take);

// One line per node with marks: "$"/" ", mail and files flavours, address, hold time,
// call or busy. Written under the log lock.
void print_queue(FILE* out, const config_set& cfg);

}  // namespace vornd
