// SPDX-License-Identifier: GPL-2.0-or-later
// The server manager: listens on the configured port (IPv4 and IPv6), starts a session
// thread for each accepted connection and, when a wait ends without a connection,
// reloads the configuration if its files changed.
#pragma once
#include <memory>

#include "runtime/admission_table.h"

namespace vornd {

class tls_contexts;

// Runs in the main thread until the manager ends (exit_flag or a failed cycle);
// clears server_manager_marker and signals thread_ended_event as its last acts.
void servmgr();

// The body of one incoming session thread: runs the session on the accepted socket
// with the current configuration and the slot the accept loop took for it, then frees
// the slot, takes the socket out of the open-socket set, closes it and lowers
// server_count.
void serve_incoming(int sock, std::shared_ptr<admission_ticket> ticket);

// The same for a connection to the TLS port: the TLS handshake first, within
// `timeout` seconds and the login deadline; a caller that fails it ends that session
// only, and the failure counts against its address.
void serve_incoming_tls(int sock, const tls_contexts& tls, std::shared_ptr<admission_ticket> ticket);

}  // namespace vornd
