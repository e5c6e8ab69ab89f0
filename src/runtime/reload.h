// SPDX-License-Identifier: GPL-2.0-or-later
// A configuration reload asked for from outside the process: the hang-up signal
// (SIGHUP, what `systemctl reload` sends). The signal thread asks; the one manager
// that loads configurations (the server manager, or the client manager when it runs
// alone) takes the request when it wakes. Requests that arrive before it is taken
// count as one.
//
// Threads: request_reload() from any thread (it only sets a flag, writes to an
// eventfd and signals client_wakeup_event); the other calls from the manager that
// reloads.
#pragma once

namespace vornd {

void request_reload();

// True while a request waits to be taken.
bool reload_requested();

// True once per request: clears it, and makes reload_wakeup_fd() unreadable again.
bool take_reload_request();

// Readable while a request waits; for a manager that waits in poll(). May be -1.
int reload_wakeup_fd();

}  // namespace vornd
