// SPDX-License-Identifier: GPL-2.0-or-later
// Mail in the outbound for a node the client manager will never call: its address
// has no node line and there is no defnode, or its host list is "-". Such mail waits
// until the node calls in, which a sysop may not expect; the outbound scan says so
// once per configuration, at level 2, the first time it finds it (a reload says it
// again).
//
// Threads: called by mark-mode scans (the client manager); the record of what was
// said lives in the configuration under its own lock.
#pragma once

#include "common/address.h"

namespace vornd {

struct config_set;

enum class uncallable_reason { not_configured, no_host };

// True for a flavour that would make the client manager call (above hold).
bool flavour_makes_call(char flavour);

// Reports mail of `flavour` waiting for `addr`, unless the flavour would not make a
// call anyway or the address was reported under this configuration already.
void report_uncallable_mail(const ftn_address& addr, char flavour, uncallable_reason reason,
                            const config_set& cfg);

}  // namespace vornd
