// SPDX-License-Identifier: GPL-2.0-or-later
// A packet sent for a shared address leaves addressed to the node that takes it: the
// destination of its header and its packet password are those of the called node (or
// of the first accepted address on an answered session).
#pragma once
#include <cstddef>

namespace vornd {

struct session_state;
struct config_set;

// Rewrites the destination and packet password of the packet header at `header`
// (`len` bytes read so far) when its destination is a shared address.
void fix_shared_packet(session_state& s, unsigned char* header, size_t len,
                       const config_set& cfg);

}  // namespace vornd
