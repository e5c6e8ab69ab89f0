// SPDX-License-Identifier: GPL-2.0-or-later
// Flow files as this process last left them. A session opens its flow files for
// writing (to mark done lines) and restores polls: each close of such a file gives the
// outbound watch a notice as if new mail had been written. The watch asks here and
// passes over a notice when the file is still exactly as this process left it (same
// file, size and modification time), so that only another program's writes count as
// new mail.
//
// Thread-safe: sessions note, the watch asks. What is kept is bounded.
#pragma once
#include <string>

namespace vornd {

// The flow file open at `fd` is as this process leaves it now (just opened, or just
// written).
void note_own_flow_state(int fd);
// The same for the file at `path`.
void note_own_flow_state(const std::string& path);

// True when the file at `path` is as this process last left it.
bool is_own_flow_state(const std::string& path);

// Forgets every flow file kept (for callers that make their outbound again from
// scratch, whose files then live under new inodes).
void forget_own_flow_states();

}  // namespace vornd
