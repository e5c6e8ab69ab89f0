// SPDX-License-Identifier: GPL-2.0-or-later
// One vornp session from the connected socket to the close: setting up its state
// (protocol/session_state.h), running it, and releasing what it holds. A session runs
// in one thread and owns its state alone; it reads the configuration through the
// counted reference its caller holds for it.
#pragma once
#include <string>

#include "net/transport.h"
#include "protocol/session_state.h"

namespace vornd {

struct config_set;
struct node_record;

// Sets up `s` for one session on `link` (or the plain socket `sock`); always 1. A
// TLS session neither offers nor accepts CRYPT.
int session_init(session_state& s, transport link, const node_record* called_node,
                 const config_set& cfg);
int session_init(session_state& s, int sock, const node_record* called_node,
                 const config_set& cfg);
// Releases what the session holds: open files, lists, the busy flags of the accepted
// remote addresses, the queue.
void session_deinit(session_state& s, const config_set& cfg);

// Runs one session to its end on `link` (or the plain socket `sock`). `called_node`
// and `host_text` are null in an incoming session. The caller closes the socket (and
// the TLS connection) afterwards. True when the session ended well.
bool run_session(transport link, const node_record* called_node, const char* host_text,
                 const config_set& cfg, const session_settings& settings = {});
bool run_session(int sock, const node_record* called_node, const char* host_text,
                 const config_set& cfg, const session_settings& settings = {});

}  // namespace vornd
