// SPDX-License-Identifier: GPL-2.0-or-later
// The peer sends more of a file than it announced: the receiver and the decompressor
// both stop there, and report it the same way.
#pragma once
#include <cstdint>

namespace vornd {

struct session_state;

// The peer sent `excess` bytes past the announced size of `s.in`: logs it and queues
// M_ERR; the caller ends the session without writing them.
void report_extra_bytes(session_state& s, uint64_t excess);

}  // namespace vornd
