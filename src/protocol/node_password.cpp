// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/node_password.h"

#include "common/text.h"
#include "config/nodes.h"
#include "protocol/handshake_state.h"

namespace vornd {

// Treats an unset, an empty and a literal "-" password alike, as "-", and cuts any other to
// max_password.
std::string outgoing_password(const node_record& node)
{
    if (!node.out_password || node.out_password->empty() || *node.out_password == "-") return "-";
    return cut_text(*node.out_password, max_password);
}

}  // namespace vornd
