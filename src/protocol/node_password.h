// SPDX-License-Identifier: GPL-2.0-or-later
// The password this side presents when it calls a node: the node's outgoing password,
// cut to the session's limit. It is never written to a log line.
#pragma once
#include <string>

namespace vornd {

struct node_record;

// The node's password for outgoing calls, or "-" when it has none.
std::string outgoing_password(const node_record& node);

}  // namespace vornd
