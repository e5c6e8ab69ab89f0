// SPDX-License-Identifier: GPL-2.0-or-later
// The connection a session runs on: the switches it was started with, the socket and
// the stream over it, the node it called (none for an incoming session) and the texts
// that name the peer. Set up by session_init and by the naming of the peer at the
// start; read-only for the rest of the session.
//
// Threads: owned by the session's thread, like the session.
#pragma once
#include <ctime>
#include <memory>
#include <string>

#include "net/transport.h"
#include "runtime/admission_table.h"

namespace vornd {

struct config_set;
struct node_record;

// What start-up and the accept loop tell a session: the command-line switches it obeys
// and a number drawn at the accept. Set before session_init; read-only afterwards.
struct session_settings {
    bool no_cram_md5 = false;    // -m: no CRAM-MD5 challenge, no hashed password
    bool no_crypt = false;       // -r, -m: no encryption
    unsigned accept_random = 0;  // mixed into a challenge made without a random source
    // An incoming connection's slot, taken by the accept loop; null for a call and for
    // a session started without one. Its login deadline ends a session not logged in.
    std::shared_ptr<admission_ticket> admission;
};

struct connection_state {
    session_settings settings;
    int socket = -1;                          // non-blocking TCP connection
    transport link;                           // the stream over it: plain or TLS
    const node_record* called_node = nullptr; // none: an incoming session
    std::string host_text;                    // what the caller dialled; empty incoming
    std::string peer_name;                    // names the peer in logs and challenges
    std::string peer_address_text;            // numeric address, "unknown" or "invalid"
    std::string peer_port_text;
    time_t session_start = 0;

    // An outgoing session is one with a called node.
    bool outgoing() const { return called_node != nullptr; }
};

// In an outgoing session, records a failed try with `text` for the called node.
void session_bad_try(const connection_state& c, const std::string& text, const config_set& cfg);

}  // namespace vornd
