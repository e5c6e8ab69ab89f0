// SPDX-License-Identifier: GPL-2.0-or-later
// The option lines a session sends: the calling side's in its banner, the answering
// side's after its verdict on the password. Each is "OPT" followed by the options,
// each after one blank: the modes this side wants (NR, ND, NDA, CRYPT) and the codecs
// it lists, in the codec table's order.
//
// Threads: the session's own.
#pragma once
#include <string>

namespace vornd {

struct session_state;

// The calling side's line and the answering side's line.
std::string calling_option_line(const session_state& s);
std::string answering_option_line(const session_state& s);

}  // namespace vornd
