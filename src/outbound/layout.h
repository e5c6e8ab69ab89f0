// The outbound tree: how an address maps to the names of its files, and the walks
// that find what waits for other nodes. Each domain has a tree of its own, in the
// normal layout (hexadecimal names, a directory per foreign zone, point
// directories) or the 4D layout (one flat directory of dotted decimal names).
// Found items go to queue_add_file (outbound/queue.h), into a queue or onto the
// node marks.
#pragma once
#include <span>
#include <string>

#include "common/address.h"
#include "outbound/queue.h"

namespace vornd {

struct config_set;
struct domain_entry;

// The path of an address's files without extension, at most 259 characters; empty
// when the address's domain is not configured.
std::string outbound_name(const ftn_address& addr, const config_set& cfg);

// The same, from a domain entry (not an alias) and the layout flag.
std::string outbound_name(const ftn_address& addr, const domain_entry& domain, bool aso);

// Every domain's outbound, then the boxes of every node in the node table.
void scan_outbound(ftn_queue* target, const config_set& cfg);

// The outbound files and then the boxes of these addresses. Unless `unconditional`
// is set, `send-if-pwd` skips addresses without a node password.
void scan_addresses(ftn_queue* target, std::span<const ftn_address> addrs,
                    bool unconditional, const config_set& cfg);

// Only the boxes of these addresses (the node's outbox, brakebox, filebox).
void scan_boxes(ftn_queue* target, std::span<const ftn_address> addrs, bool unconditional,
                const config_set& cfg);

// The name of a node's short filebox directory, eight and two base-32 characters
// ("024SS001.00" for 2:5020/1).
std::string short_filebox_name(const ftn_address& addr);

}  // namespace vornd
