// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/connection_state.h"

#include "config/nodes.h"
#include "outbound/node_files.h"

namespace vornd {

// Passes a failed session's text to bad_try; incoming sessions record nothing here.
void session_bad_try(const connection_state& c, const std::string& text, const config_set& cfg)
{
    // outgoing() also guards the dereference: called_node is null for an incoming session.
    if (c.outgoing()) bad_try(c.called_node->address, text, cfg);
}

}  // namespace vornd
