// SPDX-License-Identifier: GPL-2.0-or-later
// Start-up, reload and shutdown reports to the service manager that started the
// daemon, through the notification socket it names in NOTIFY_SOCKET. Without that
// variable (a daemon started from a shell) every call does nothing.
//
// Threads: any thread may call these; each call is one datagram and keeps no state
// besides the watchdog interval read once at start-up.
// Errors: a report that cannot be sent is dropped; the daemon runs on regardless.
#pragma once
#include <chrono>

namespace vornd {

// READY=1: the daemon is serving (its listening sockets are open).
void notify_ready();

// RELOADING=1: a configuration reload has begun; notify_ready() ends it.
void notify_reloading();

// STOPPING=1: the shutdown sequence has begun.
void notify_stopping();

// The interval within which the service manager wants a watchdog keep-alive, or
// zero when it wants none. Read from WATCHDOG_USEC (and WATCHDOG_PID) once.
std::chrono::milliseconds watchdog_interval();

// WATCHDOG=1, when a watchdog is wanted.
void notify_watchdog();

}  // namespace vornd
