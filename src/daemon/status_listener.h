// SPDX-License-Identifier: GPL-2.0-or-later
// The status listener: a read-only HTTP server for the sysop and the monitoring system
// (`status-listen`), served by libmicrohttpd in its own thread. It answers GET and HEAD
// of "/" (the page), "/status.json" and "/metrics" and nothing else, touches no file
// but the outbound and history files it reports on, and computes nothing while nobody
// asks. At most 32 connections at once, a small memory budget per connection (a long
// request line is refused), and an idle connection is dropped after 10 seconds: a
// slow or hostile client takes only its own slot, never a session's. Refused requests
// are counted and logged once a minute, not one line each (daemon/status_refusals.h).
//
// Threads: started by start-up after the configuration is loaded, before the managers;
// stopped by the exit sequence before the sessions are waited for. The library's
// thread calls only the snapshots of the layers below and the current configuration.
#pragma once
#include <chrono>

namespace vornd {

struct config_set;

// Starts the listener when `status-listen` is set. A socket that cannot be opened is
// logged and the daemon goes on without it. False only on such a failure.
bool start_status_listener(const config_set& cfg);

// Writes the line of refused requests once its minute is over, whether or not another
// request came. Called by the server manager's loop, which waits no longer than
// status_listener_next_tick() (max() when nothing waits). Any thread.
void tick_status_listener(std::chrono::steady_clock::time_point now);
std::chrono::steady_clock::time_point status_listener_next_tick();

// Stops the listener (waits for its thread) and logs the refusals not yet logged.
// Nothing when it does not run.
void stop_status_listener();

}  // namespace vornd
