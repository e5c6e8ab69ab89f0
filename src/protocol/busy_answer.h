// SPDX-License-Identifier: GPL-2.0-or-later
// The bytes a caller turned away for want of room reads before the connection closes:
// the opening messages an incoming session sends (without a CRAM-MD5 challenge, since
// no login follows) and `M_BSY` with `text`. The accept loop writes them itself,
// without a session.
#pragma once
#include <string>

namespace vornd {

struct config_set;

std::string busy_answer(const config_set& cfg, const char* text);

}  // namespace vornd
