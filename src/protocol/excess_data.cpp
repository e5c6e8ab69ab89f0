// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/excess_data.h"

#include <cinttypes>

#include "log/log.h"
#include "protocol/messages.h"
#include "protocol/session_state.h"

namespace vornd {

// Splits the report between two readers: the local log gets the surplus count, while the queued
// M_ERR carries only net_name.
void report_extra_bytes(session_state& s, uint64_t excess)
{
    write_log(1, "rcvd %" PRIu64 " extra bytes!", excess);
    queue_message(s, M_ERR, "More data than announced for ", s.in.net_name.c_str());
}

}  // namespace vornd
