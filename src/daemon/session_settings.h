// SPDX-License-Identifier: GPL-2.0-or-later
// What both managers hand every session they start: the -m and -r switches of the
// command line and the pseudo-random number of the latest accept.
//
// Threads: accept_random is written by the server manager's accept loop only; any
// thread may call current_session_settings and takes whatever value it finds.
#pragma once
#include <atomic>

#include "protocol/session.h"

namespace vornd {

// A fresh pseudo-random number drawn at every accept; the challenge generator mixes
// it in. Written by the accept loop only; readers take any value.
extern std::atomic<unsigned> accept_random;

// The settings a session started now gets: the -m and -r switches, accept_random.
session_settings current_session_settings();

}  // namespace vornd
