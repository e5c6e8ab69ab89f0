// SPDX-License-Identifier: GPL-2.0-or-later
// The node table of one configuration: how to reach each known node, the passwords of
// its sessions, its flavour and boxes, its per-link options, and the marks the outbound
// scan and the client manager keep on it. Sorted by address and searched by binary
// search; find_node looks up, node_with_defnode also lets an unknown node fall back to
// the `defnode` entry when one is configured.
// Every lookup and addition takes the node-table lock (recursive); the marks are
// written outside it, so they are atomic.
#pragma once
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/address.h"
#include "common/thread_annotations.h"
#include "config/tls_pin.h"
#include "runtime/threads.h"

namespace vornd {

struct config_set;

inline constexpr std::size_t max_password_length = 40;
inline constexpr long rate_not_set = -100;

// The address of the defnode entry: 0:0/0.0@defnode.
ftn_address defnode_address();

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

// The key of an address in the index: equal keys for addresses that compare equal.
std::string node_index_key(const ftn_address& addr);

// Adds the entry for the address or updates the existing one (the first password
// given for a node wins) and gives it. Never fails.
node_record* add_node(const ftn_address& addr, const node_fields& fields, const config_set& cfg);

// The entry listed for the address, or null. A look-up only: it adds nothing and
// rewrites nothing, not even for a configured defnode.
node_record* find_node(const ftn_address& addr, const config_set& cfg);

// The entry for the address with the defnode fall-back, under the node-table lock: an
// unknown address gets a new entry made from the defnode entry, and an entry that was
// not listed on a node line takes the defnode options again once it has expired (an
// hour after it was added or renewed). Null when the address is unknown and no defnode
// is configured. The entry given always has a host list ("-" when none).
node_record* node_with_defnode(const ftn_address& addr, const config_set& cfg);

// A copy of the entry's host list, taken under the node-table lock.
std::string node_hosts(const node_record& n);
// A copy of the entry's TLS pins, taken under the node-table lock.
std::vector<tls_pin> node_tls_pins(const node_record& n);

// Calls fn for every entry in address order under the node-table lock; stops at, and
// gives, the first non-zero result (0 when the walk completes). An entry without a host
// list gets it from node_with_defnode first. fn may call find_node and node_with_defnode.
int foreach_node(const std::function<int(node_record&)>& fn, const config_set& cfg);

// Frees every entry (also done when the configuration is destroyed).
void free_node_table(config_set& cfg);

}  // namespace vornd
