// SPDX-License-Identifier: GPL-2.0-or-later
// The client manager: keeps the outbound queue scanned and calls the nodes that have
// something waiting, one call thread per node. A call thread holds the node's call
// flag, works through its host list (directly or through a tunnel) and runs one
// session on the first connection made.
#pragma once

namespace vornd {

struct config_set;
struct node_record;

// Thread body (started through branch, or called in the main thread); the argument
// is ignored. Clears client_manager_marker as its last act. In poll-and-quit mode an
// empty queue ends the process with status 0.
void clientmgr(void* arg);

// Connects to the node through its host list and runs a session on the connection:
// 1 when a session ran and ended well, 0 when no connection could be made or the
// session failed. Failed connects are recorded as failed tries.
int call_node(const node_record& node, const config_set& cfg);

}  // namespace vornd
