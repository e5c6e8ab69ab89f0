// SPDX-License-Identifier: GPL-2.0-or-later
// When each node's last call ended, so that the client manager calls a node again only
// `call-delay` seconds after its last call ended, whatever wakes the manager meanwhile
// (the outbound watch seeing the call's own writes, a rescan, new mail). Held in memory
// for the life of the process; a reload keeps it.
//
// Thread-safe: call threads note the end of their call, the client manager asks.
#pragma once
#include "common/address.h"

namespace vornd {

// The call to `node` has just ended.
void note_call_ended(const ftn_address& node);

// Seconds until `node` may be called again after its last call, with `call_delay`
// seconds between a call's end and the next call; 0 when it may be called now.
long seconds_until_redial(const ftn_address& node, long call_delay);

}  // namespace vornd
