// SPDX-License-Identifier: GPL-2.0-or-later
// When each node's last failed call ended, so that the client manager calls a node
// again only `call-delay` seconds after a failed call, whatever wakes the manager
// meanwhile (the outbound watch seeing the call's own writes, a rescan, new mail). A
// call that ended well leaves the node free: new mail for it is called at once. Held
// in memory for the life of the process; a reload keeps it.
//
// Thread-safe: call threads note the end of their call, the client manager asks.
#pragma once
#include "common/address.h"

namespace vornd {

// A call to `node` (no connection, or a session that did not end well) has just ended.
void note_failed_call(const ftn_address& node);

// Seconds until `node` may be called again after its last failed call, with
// `call_delay` seconds between that call's end and the next call; 0 when it may be
// called now.
long seconds_until_redial(const ftn_address& node, long call_delay);

}  // namespace vornd
