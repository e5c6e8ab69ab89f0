// SPDX-License-Identifier: GPL-2.0-or-later
// The configuration check of `vornd --check`: what a start with the loaded
// configuration would meet, without starting. Every directory the daemon writes must
// be writable by this user, the files it writes must be writable or creatable, and
// every listening address must take a bind; an address held by the running daemon
// counts as free, since a reload closes its sockets before it opens the new ones.
// Each problem is reported at level 1. Runs in the main thread before any other.
#pragma once

namespace vornd {

struct config_set;

// The number of problems found (0: a start would find what it needs).
int check_configuration(const config_set& cfg);

}  // namespace vornd
