// SPDX-License-Identifier: GPL-2.0-or-later
// The sockets layer, started before the first socket and ended by the exit routine:
// nothing to start on this platform, so sock_init always succeeds.
#pragma once

namespace vornd {

int sock_init();
void sock_deinit();

}  // namespace vornd
