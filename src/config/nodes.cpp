// SPDX-License-Identifier: GPL-2.0-or-later
#include "config/nodes.h"

#include <algorithm>

#include "common/clock.h"
#include "common/text.h"
#include "config/config_set.h"
#include "config/node_options.h"
#include "runtime/threads.h"

namespace vornd {
namespace {

// Keeps the node records in an array that owns them, plus an index of plain pointers under the key
// from node_index_key. add_node and find_node go through the index; node_with_defnode and
// foreach_node need the array in address order. add_node only clears the sorted flag, and the next
// ordered access sorts. Each record is a separate heap object, so sorting or growing the array
// leaves the pointers given out valid. The lock must be recursive because these functions call one
// another while holding it. The constant is in seconds.
constexpr std::time_t entry_lifetime = 3600;

bool address_less(const std::unique_ptr<node_record>& a, const std::unique_ptr<node_record>& b) {
    return compare_ftn_address(a->address, b->address) < 0;
}

void sort_table(node_table& table) REQUIRES(node_table_lock) {
    if (table.sorted) return;
    std::stable_sort(table.entries.begin(), table.entries.end(), address_less);
    table.sorted = true;
}

// Needs a sorted table. lower_bound gives the first entry not below the address, which may be a
// different one, hence the equality test before it is returned.
node_record* search_sorted(const node_table& table, const ftn_address& addr) REQUIRES(node_table_lock) {
    auto it = std::lower_bound(table.entries.begin(), table.entries.end(), addr,
                               [](const std::unique_ptr<node_record>& e, const ftn_address& a) {
                                   return compare_ftn_address(e->address, a) < 0;
                               });
    if (it == table.entries.end() || compare_ftn_address((*it)->address, addr) != 0) return nullptr;
    return it->get();
}

// Writes only when the value differs, so that readers of an unchanged entry never race.
template <typename T>
void update(T& field, const T& value) {
    if (!(field == value)) field = value;
}

bool has_no_password(const node_record& n) {
    auto none = [](const std::optional<std::string>& p) { return !p || *p == "-"; };
    return n.password == "-" && none(n.packet_password) && none(n.out_password);
}

// An absent part takes the main password and "-" means none. With password "abc", no part gives
// "abc", "-" gives nullopt and "xyz" gives "xyz".
std::optional<std::string> extra_password(const std::optional<std::string>& part,
                                          const std::string& password) {
    if (!part) return password;
    if (*part == "-") return std::nullopt;
    return cut_text(*part, max_password_length);
}

// The fields of the defnode entry an unlisted node takes.
node_fields defnode_fields(const node_record& def) REQUIRES(node_table_lock) {
    node_fields f;
    f.hosts = def.hosts;
    f.flavour = def.flavour;
    if (!def.outbox.empty()) f.outbox = def.outbox;
    if (!def.inbox.empty()) f.inbox = def.inbox;
    for (const node_option& o : node_options()) o.from_defnode(o, def, f);
    return f;
}

// Unlike add_node, this takes over an empty host list too; node_with_defnode turns it into "-"
// afterwards.
void copy_defnode_options(node_record& n, const node_record& def) REQUIRES(node_table_lock) {
    update(n.hosts, def.hosts);
    for (const node_option& o : node_options()) o.renew(o, def, n);
}

// Moves the entry just appended into its place in the sorted array.
void place_last_entry(node_table& table) REQUIRES(node_table_lock) {
    auto last = table.entries.end() - 1;
    // Everything before the last entry must already be sorted. For 1 3 5 2 this finds the 3, and
    // the rotation gives 1 2 3 5 without a full sort.
    auto at = std::upper_bound(table.entries.begin(), last, *last, address_less);
    std::rotate(at, last, table.entries.end());
    table.sorted = true;
}

}  // namespace

std::string node_index_key(const ftn_address& addr) {
    std::string key = lowered(addr.domain);
    key += '@';
    // Each part is widened to int and added as raw bytes, so the numeric tail has a fixed length
    // and two addresses cannot run together into one key.
    for (int part : {addr.zone, addr.net, addr.node, addr.point})
        key.append(reinterpret_cast<const char*>(&part), sizeof part);
    return key;
}

ftn_address defnode_address() {
    ftn_address a;
    a.domain = "defnode";
    a.zone = a.net = a.node = a.point = 0;
    return a;
}

node_record* add_node(const ftn_address& addr, const node_fields& f, const config_set& cfg) {
    lock_hold hold(node_table_lock);
    node_table& table = cfg.nodes;
    node_record* n = nullptr;
    std::string key = node_index_key(addr);
    if (auto it = table.index.find(key); it != table.index.end()) n = it->second;
    if (!n) {
        auto entry = std::make_unique<node_record>();
        entry->address = addr;
        entry->send_rate = f.send_rate;
        entry->recv_rate = f.recv_rate;
        n = entry.get();
        table.entries.push_back(std::move(entry));
        table.index.emplace(std::move(key), n);
        table.sorted = false;
    }
    n->expiry = current_time() + entry_lifetime;

    for (const node_option& o : node_options()) o.give(o, f, *n);
    if (!f.hosts.empty()) update(n->hosts, f.hosts);

    // Passwords are taken as a set: the packet and out passwords are ignored unless a main one
    // comes with them, and nothing is taken once the node has any of the three.
    if (f.password && *f.password != "-" && has_no_password(*n)) {
        n->password = cut_text(*f.password, max_password_length);
        // Must follow the line above, since an absent part copies the password already cut to
        // length.
        n->packet_password = extra_password(f.packet_password, n->password);
        n->out_password = extra_password(f.out_password, n->password);
    }
    if (f.flavour != '-') n->flavour = f.flavour;
    if (f.outbox) update(n->outbox, *f.outbox);
    if (f.inbox) update(n->inbox, *f.inbox);
    return n;
}

node_record* find_node(const ftn_address& addr, const config_set& cfg) {
    lock_hold hold(node_table_lock);
    const node_table& table = cfg.nodes;
    auto it = table.index.find(node_index_key(addr));
    return it == table.index.end() ? nullptr : it->second;
}

node_record* node_with_defnode(const ftn_address& addr, const config_set& cfg) {
    lock_hold hold(node_table_lock);
    node_table& table = cfg.nodes;
    sort_table(table);
    node_record* n = search_sorted(table, addr);

    if (cfg.defnode && (!n || (n->listed != 1 && n->expiry < current_time()))) {
        if (const node_record* def = search_sorted(table, defnode_address())) {
            if (!n) {
                // The address was not found, so add_node appends, which is what place_last_entry
                // relies on. That call restores the order and the sorted flag that add_node
                // cleared.
                n = add_node(addr, defnode_fields(*def), cfg);
                place_last_entry(table);
            } else {
                copy_defnode_options(*n, *def);
                n->expiry = current_time() + entry_lifetime;
            }
        }
    }
    if (n && n->hosts.empty()) n->hosts.assign(1, '-');
    return n;
}

std::string node_hosts(const node_record& n) {
    lock_hold hold(node_table_lock);
    return n.hosts;
}

std::vector<tls_pin> node_tls_pins(const node_record& n) {
    lock_hold hold(node_table_lock);
    return n.tls_pins;
}

int foreach_node(const std::function<int(node_record&)>& fn, const config_set& cfg) {
    lock_hold hold(node_table_lock);
    node_table& table = cfg.nodes;
    sort_table(table);
    // The callback may add entries, which moves them in the array; walk a snapshot.
    std::vector<node_record*> walk;
    walk.reserve(table.entries.size());
    for (const auto& e : table.entries) walk.push_back(e.get());
    // Entries that fn adds are not in the snapshot and are not visited in this walk.
    for (node_record* n : walk) {
        if (n->hosts.empty()) node_with_defnode(n->address, cfg);
        if (int result = fn(*n)) return result;
    }
    return 0;
}

}  // namespace vornd
