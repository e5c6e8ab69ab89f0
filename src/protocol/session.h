// SPDX-License-Identifier: GPL-2.0-or-later
// One vornp session: everything it knows, from the connected socket to the close. A
// session runs in one thread and owns its state alone; it reads the configuration
// through the counted reference its caller holds for it.
#pragma once
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/address.h"
#include "host/io_buffer.h"
#include "host/files.h"
#include "log/repeated_lines.h"
#include "net/transport.h"
#include "inbound/receiving.h"
#include "outbound/queue.h"
#include "protocol/compress.h"
#include "protocol/crypt.h"
#include "protocol/decipher_ahead.h"
#include "protocol/flow_index.h"
#include "protocol/ratelimit.h"
#include "runtime/admission_table.h"

namespace vornd {

struct config_set;
struct node_record;

// Text limits of the session's fields; longer texts are cut.
constexpr size_t max_path_text = 260;
constexpr size_t max_net_name = 255;
constexpr size_t max_remote_info = 120;
constexpr size_t max_password = 40;
constexpr size_t io_buffer_size = 32770;

// A file to delete at the session's end: action 's' only when it succeeded, 0 always.
struct kill_entry {
    std::string path;
    char action = 0;
};

// A delayed event action run after the session: kind 'f' creates the flag file named
// by text, 'e' runs the command text.
struct delayed_event {
    char kind = 0;
    std::string text;
};

// One message frame waiting in the queue: the finished frame, header included.
struct queued_message {
    uint8_t type = 0;
    int32_t frame_length = 0;
    std::vector<unsigned char> frame;  // emptied once copied to the output buffer
};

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

// The whole state of one session. The part the inbound works on (the remote's
// addresses, security, the inbound directory, the file coming in, the counters of
// received files) is the receiving_session it is built on.
struct session_state : receiving_session {
    session_state();
    ~session_state();
    session_state(const session_state&) = delete;
    session_state& operator=(const session_state&) = delete;

    session_settings settings;

    // connection
    int socket = -1;                          // non-blocking TCP connection
    transport link;                           // the stream over it: plain or TLS
    const node_record* called_node = nullptr; // none: an incoming session
    std::string host_text;                    // what the caller dialled; empty incoming
    std::string peer_name;                    // names the peer in logs and challenges
    std::string peer_address_text;            // numeric address, "unknown" or "invalid"
    std::string peer_port_text;

    // frames: output
    io_buffer obuf;                           // io_buffer_size bytes
    size_t out_pos = 0;                       // first byte not yet sent
    int out_count = 0;                        // bytes from out_pos still to send
    // frames: input
    io_buffer ibuf;                           // io_buffer_size bytes
    int expected_length = -1;                 // -1 while reading the header
    int bytes_read = 0;
    int message_flag = 0;
    std::vector<queued_message> message_queue;
    int messages_in_batch = 0;
    bool io_error = false;
    bool peer_spoke = false;                  // some byte came from the peer
    // The lines that begin an incoming session awaiting its login (level 2), written
    // once its peer speaks or the session ends; see hold_start_lines.
    std::vector<std::string> held_start_lines;
    bool busy_sent = false;                   // an M_BSY was queued
    bool login_deadline_passed = false;
    // Warnings the peer can repeat at will: written once, counted, the counts written
    // when the session ends.
    repeated_lines repeated;

    // peer
    int busy_count = 0;
    std::vector<ftn_address> own_addresses;    // presented to the peer
    bool listed = false;                       // some remote address has a node entry
    bool hide_present = false;                 // hide-aka or present-aka rules exist
    std::string remote_sysname, remote_sysop, remote_location; // each at most 120
    int remote_major = 1, remote_minor = 0;
    bool remote_nr_bug = false;
    bool remote_extcmd = false;
    int remote_extras = 0;                     // method bits announced by the peer
    int own_extras = method_none;              // methods this side lists in "OPT"

    // authentication
    std::string password = "-";                // at most 40; "-" none, "" inconsistent
    int md_flag = 0;                           // 1 CRAM-MD5, -1 refused by -nomd
    std::vector<unsigned char> challenge;      // 1 to 64 bytes, or empty
    int crypt_mode = 0;                        // crypt_wanted, crypt_peer_asked, crypt_on
    crypt_keys out_keys, in_keys;
    // Input read and deciphered by a thread of its own once a large file comes in
    // enciphered over a plain socket; tried once per session. Stopped (and its reader
    // joined) by the session's end, before the socket closes.
    std::unique_ptr<decipher_ahead> read_ahead;
    bool read_ahead_tried = false;

    // options
    int nr_flags = 0;
    int nd_flags = 0;

    // batch flow
    bool our_eob_sent = false;
    bool peer_eob_received = false;
    int pending_get_count = 0;
    bool waiting_for_get = false;
    bool waiting_for_got = false;
    bool empty_frame_due = false;
    bool skipped = false;
    char highest_flavour = 'h';

    // files
    transfer_file out, flow, pending_received;  // `in` is in receiving_session
    // Received files written whole, closed, and not yet confirmed: made safe together and
    // then answered with their M_GOTs, in order (receiver.h). Only while
    // `group_confirmations` is set (the session loop sets it); otherwise each file is
    // confirmed as it ends.
    std::vector<transfer_file> unconfirmed;
    std::chrono::steady_clock::time_point unconfirmed_since;
    bool group_confirmations = false;
    uint64_t in_length = 0;                     // what the partial of `in` holds, while
                                                // its plain data is written
    std::deque<transfer_file> sent_list;        // a removed entry has an empty net name
    std::vector<flow_index> flow_indexes;      // flow files confirmed from, a few at most
    bool has_queue = false;                    // a queue exists (it may be empty)
    ftn_queue queue;
    std::vector<kill_entry> kill_list;
    std::vector<std::string> received_files;
    std::vector<std::string> not_to_send;
    ftn_address nd_addr;                       // zone -1: none
    compress_state compress;
    rate_limiter send_limit, recv_limit;
    std::vector<delayed_event> delayed_events;

    // counters
    int files_sent = 0;                        // received: in receiving_session
    uint64_t bytes_sent = 0;
    time_t session_start = 0;

    // An outgoing session is one with a called node.
    bool outgoing() const { return called_node != nullptr; }
};

// Sets up `s` for one session on `link` (or the plain socket `sock`); always 1. A
// TLS session neither offers nor accepts CRYPT.
int session_init(session_state& s, transport link, const node_record* called_node,
                 const config_set& cfg);
int session_init(session_state& s, int sock, const node_record* called_node,
                 const config_set& cfg);
// Releases what the session holds: open files, lists, the busy flags of the accepted
// remote addresses, the queue.
void session_deinit(session_state& s, const config_set& cfg);

// In an outgoing session, records a failed try with `text` for the called node.
void session_bad_try(session_state& s, const std::string& text, const config_set& cfg);

// Runs one session to its end on `link` (or the plain socket `sock`). `called_node`
// and `host_text` are null in an incoming session. The caller closes the socket (and
// the TLS connection) afterwards. True when the session ended well.
bool run_session(transport link, const node_record* called_node, const char* host_text,
                 const config_set& cfg, const session_settings& settings = {});
bool run_session(int sock, const node_record* called_node, const char* host_text,
                 const config_set& cfg, const session_settings& settings = {});

}  // namespace vornd
