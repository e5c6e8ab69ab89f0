// SPDX-License-Identifier: GPL-2.0-or-later
// The records of a node table: how to reach each known node, the passwords of its
// sessions, its flavour and boxes, its per-link options, and the marks the outbound
// scan and the client manager keep on it; what a node line gives; the table itself.
// The functions that add to the table and look in it are in config/nodes.h; this unit
// only frees it.
// The host list, the TLS pins and the table are guarded by the node-table lock; the
// options that can change while sessions run, and the marks, are atomic.
#pragma once
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/address.h"
#include "common/thread_annotations.h"
#include "config/tls_pin.h"
#include "runtime/process_locks.h"

namespace vornd {

inline constexpr std::size_t max_password_length = 40;
inline constexpr long rate_not_set = -100;

// An entry's host list and options may be rewritten while sessions and calls use it
// (an expired entry takes the defnode settings again, under the node-table lock): read
// the host list through node_hosts(); the options that can change are atomic.
struct node_record {
    int listed = 0;            // 1: node/defnode/share line; 2: password file; 0: run time
    std::string hosts GUARDED_BY(node_table_lock);  // empty: none; "-": never called; "*": DNS name
    ftn_address address;       // complete
    std::string password = "-";                  // "-": none; at most 40 characters
    std::optional<std::string> packet_password;  // none, or a text (the password itself
    std::optional<std::string> out_password;     //   when the word had no comma)
    char flavour = 'f';
    std::string outbox;        // empty: none
    std::string inbox;         // empty: none
    std::atomic<int> nr{0};    // 0 or 1
    std::atomic<int> nd{0};    // 0 or 1
    std::atomic<int> md{0};    // CRAM-MD5: -1 never, 0 default, 1 required
    std::atomic<int> hc{0};    // packet header check: -1 off, 0 follows check-pkthdr, 1 on
    std::atomic<int> ip{0};    // address check: 0, 1 (-ip) or 2 (-sip)
    std::atomic<int> noproxy{0};  // 0 or 1

    // Node marks, written by the outbound scan and the sessions.
    std::atomic<std::int32_t> hold_until{0};  // 0: none
    std::atomic<char> busy{0};                // 'b', 'c' or 0
    std::atomic<char> mail_flavour{0};        // 0: none
    std::atomic<char> files_flavour{0};       // 0: none

    std::atomic<long> send_rate{rate_not_set};  // -bw; 0 none, negative a percentage, else bytes/s
    std::atomic<long> recv_rate{rate_not_set};
    std::atomic<int> address_family{AF_UNSPEC};  // AF_UNSPEC, AF_INET (-4) or AF_INET6 (-6)
    std::time_t expiry = 0;          // now + 3600 at every add or update
    std::atomic<int> tls{0};         // 1: called over TLS (-tls, -tls-pin)
    // -tls-pin: the keys accepted instead of a CA check. Rewritten under the node-table
    // lock: read it through node_tls_pins() while other threads run.
    std::vector<tls_pin> tls_pins GUARDED_BY(node_table_lock);

    bool has_password() const { return password != "-"; }
};

// What an add_node call gives. The defaults mean "not given".
struct node_fields {
    std::string hosts;                           // empty: not given
    std::optional<std::string> password;         // not given, or "-" for none
    std::optional<std::string> packet_password;  // not given: the password itself; "-": none
    std::optional<std::string> out_password;     // not given: the password itself; "-": none
    char flavour = '-';
    std::optional<std::string> outbox;
    std::optional<std::string> inbox;
    int nr = -1;
    int nd = -1;
    int md = 0;
    int ip = -1;
    int hc = 0;
    int noproxy = -1;
    int address_family = -1;
    int tls = -1;
    std::vector<tls_pin> tls_pins;  // empty: not given
    long send_rate = rate_not_set;  // used only for a new entry
    long recv_rate = rate_not_set;
};

// The table inside a config_set. Entries keep their place in memory for the life of
// the configuration; the array order changes when it is sorted.
// Every member is guarded by node_table_lock.
struct node_table {
    std::vector<std::unique_ptr<node_record>> entries GUARDED_BY(node_table_lock);
    bool sorted GUARDED_BY(node_table_lock) = false;
    // Index by address (node_index_key) beside the array, so that adding a node does
    // not walk the array.
    std::unordered_map<std::string, node_record*> index GUARDED_BY(node_table_lock);
};

// Frees every entry, under the node-table lock (the configuration does it when it is
// destroyed).
void free_node_table(node_table& table);

}  // namespace vornd
