// SPDX-License-Identifier: GPL-2.0-or-later
#include "outbound/listing.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <unordered_map>

#include "common/text.h"
#include "config/config_set.h"
#include "config/nodes.h"
#include "host/files.h"
#include "outbound/flag_owner.h"
#include "outbound/flow_lines.h"
#include "outbound/queue.h"
#include "outbound/tree.h"

namespace vornd {

namespace {

// The nodes met so far, found by a hash of the address (a large outbound lists its
// files in no order of nodes); put in the order of addresses at the end.
struct address_hash {
    std::size_t operator()(const ftn_address& a) const {
        std::size_t h = 14695981039346656037u;  // the domain compares without case
        for (unsigned char c : a.domain) h = (h ^ static_cast<unsigned char>(std::tolower(c))) * 1099511628211u;
        // The multiplication after each xor makes the order of the parts count.
        for (int part : {a.zone, a.net, a.node, a.point})
            h = (h ^ static_cast<unsigned>(part)) * 1099511628211u;
        return h;
    }
};

// The index holds positions, not pointers, because the vector moves its elements as it grows.
// Positions stay right as long as nothing is removed or sorted.
struct node_map {
    std::vector<node_queue> queues;
    std::unordered_map<ftn_address, std::size_t, address_hash> index;
};

// The reference is good only until the next call that adds a node, so callers use it at once and
// do not keep it.
node_queue& entry_for(node_map& nodes, const ftn_address& addr) {
    // The size before the insertion is the position the new element gets, so a new index entry
    // must be followed by exactly one emplace_back.
    auto [at, added] = nodes.index.try_emplace(addr, nodes.queues.size());
    if (added) {
        nodes.queues.emplace_back();
        nodes.queues.back().address = addr;
    }
    return nodes.queues[at->second];
}

// Keeps the node's totals in step with its file list. A flow file sets the flavour but is not
// counted; the files it lists are counted but leave the flavour alone. A flow file of flavour 'c'
// listing two files of 100 and 50 bytes gives three entries, file_count 2 and bytes 150.
void add_file(node_queue& q, waiting_file file) {
    if (file.kind == 'm')
        q.mail_flavour = better_flavour(q.mail_flavour, file.flavour);
    else if (file.kind != 'f')
        q.files_flavour = better_flavour(q.files_flavour, file.flavour);
    if (file.kind != 'l') ++q.file_count;
    q.bytes += file.size;
    // A time of 0 means unknown in the file and none yet in the node, so neither may win the
    // comparison.
    if (file.mtime > 0 && (q.oldest == 0 || file.mtime < q.oldest)) q.oldest = file.mtime;
    q.files.push_back(std::move(file));
}

// The files a flow file lists that exist, after the flow file itself.
void add_flow_file(node_queue& q, const std::string& path, char flavour, const file_info& own) {
    // Added even when the flow file is empty, so the node still shows its flavour, with no files
    // to send.
    add_file(q, {path, 'l', flavour, 0, own.mtime});
    if (own.size == 0) return;  // lists nothing
    read_flow_lines(path, [&](const std::string& listed) {
        file_info info;
        // A listed file that is gone or is a directory is left out, so the totals hold only what
        // can be found now.
        if (file_status(listed, info) == 0 && !info.is_directory)
            add_file(q, {listed, 'f', flavour, info.size, info.mtime});
    });
}

// A status file names the file of an interrupted transfer: the queue reads it.
void add_status_file(node_queue& q, const std::string& path, const ftn_address& addr,
                     const config_set& cfg) {
    // A queue of its own lets the queue's reader do the parsing without touching a real queue; its
    // entries are then copied as kind 's', whatever the reader made of them.
    ftn_queue read;
    queue_add_file(&read, path, addr, 'h', 0, 's', cfg);
    for (const queue_entry& e : read) add_file(q, {e.path, 's', 'h', e.size, e.time});
}

bool extension_is(const std::string& name, const char* ext) {
    // At least one character must stand before the dot: "a.try" matches, ".try" does not.
    return name.size() > 4 && name[name.size() - 4] == '.' &&
           equal_nocase(std::string_view(name).substr(name.size() - 3), ext);
}

// Tells who wrote the flag and whether that process runs. Signal 0 sends nothing and only tests
// for the process; EPERM means that it exists but belongs to another user. Ids of 0 and below are
// not tested, since kill would take them for process groups.
node_flag read_flag(const std::string& path, char kind, const file_info& info) {
    node_flag flag{kind, path, std::nullopt, false, info.mtime};
    if (unique_fd file = open_file(path, O_RDONLY)) {
        char buf[32];
        ssize_t got = ::read(file.get(), buf, sizeof buf);
        // A failed read counts as empty content, which leaves the owner unset.
        flag.owner = parse_flag_owner(std::string_view(buf, got > 0 ? static_cast<std::size_t>(got) : 0));
    }
    // A daemon asking about its own sessions' flags needs no signal to know it runs.
    if (flag.owner && *flag.owner > 0)
        flag.owner_running = static_cast<pid_t>(*flag.owner) == ::getpid() ||
                             ::kill(static_cast<pid_t>(*flag.owner), 0) == 0 || errno == EPERM;
    return flag;
}

// The node is looked up inside the cases, not before the switch, so a file that no case takes does
// not add its node to the listing.
void list_entry(node_map& nodes, const std::string& path, const std::string& name,
                const file_info& info, const ftn_address& addr, const outbound_item& item,
                const config_set& cfg) {
    using t = outbound_item_type;
    switch (item.type) {
        case t::netmail:
        case t::request:
            add_file(entry_for(nodes, addr), {path, item.kind, item.flavour, info.size, info.mtime});
            break;
        case t::flow: add_flow_file(entry_for(nodes, addr), path, item.flavour, info); break;
        case t::status: add_status_file(entry_for(nodes, addr), path, addr, cfg); break;
        case t::hold: entry_for(nodes, addr).hold_until = read_hold_file(path); break;
        case t::busy_flag:
        case t::call_flag:
            entry_for(nodes, addr).flags.push_back(
                read_flag(path, item.type == t::busy_flag ? 'b' : 'c', info));
            break;
        default:
            // classify_extension has no type for "try", so try files are told by their name here.
            if (extension_is(name, "try")) entry_for(nodes, addr).tries = read_try_file(path);
            break;
    }
}

// Lists one zone or point directory. The filter supplies the parts of the address that the file
// names in it do not carry.
void list_dir(node_map& nodes, const outbound_dir& dir, const config_set& cfg) {
    dir_reader listing(dir.path);
    dir_reader::entry entry;
    while (listing.ok() && listing.next(entry)) {
        ftn_address candidate;
        outbound_item item;
        if (!outbound_entry(entry.name, dir.filter, cfg.aso, candidate, item)) continue;
        if (item.type == outbound_item_type::point_dir) {
            // The address read from the directory's name becomes the filter for the files inside.
            // Anything called like a point directory that is not one is passed over.
            if (entry.is_directory) list_dir(nodes, {join_path(dir.path, entry.name), candidate}, cfg);
            continue;
        }
        file_info info;
        if (listing.status(entry.name, info) != 0 || info.is_directory) continue;
        list_entry(nodes, join_path(dir.path, entry.name), entry.name, info, candidate, item, cfg);
    }
}

void list_boxes(node_map& nodes, const ftn_address& addr, const node_record* node,
                const config_set& cfg) {
    for (const box_dir& box : box_dirs(addr, node, cfg)) {
        dir_reader listing(box.path);
        dir_reader::entry entry;
        while (listing.ok() && listing.next(entry)) {
            // Names with a leading dot are skipped, "." and ".." among them.
            if (entry.name.empty() || entry.name[0] == '.' || entry.is_directory) continue;
            file_info info;
            if (listing.status(entry.name, info) != 0 || info.is_directory) continue;
            // Looked up only once a file is found, so a node with empty boxes is not listed. Box
            // files join the entry the outbound may already have made for the address.
            add_file(entry_for(nodes, addr), {join_path(box.path, entry.name), 'b', box.flavour, info.size, info.mtime});
        }
    }
}

}  // namespace

std::vector<node_queue> list_outbound_queue(const config_set& cfg) {
    node_map nodes;
    // Each zone directory is read once, its point directories entered as they come.
    for (const domain_entry& domain : cfg.domains) {
        // An alias has its files in the tree of the domain it stands for, which has its own turn
        // in this loop.
        if (domain.is_alias()) continue;
        const std::string root = outbound_root(domain);
        dir_reader listing(root);
        dir_reader::entry entry;
        while (listing.ok() && listing.next(entry)) {
            outbound_dir zone{join_path(root, entry.name), {}};
            if (!zone_of_entry(entry.name, domain, cfg.aso, zone.filter.zone)) continue;
            zone.filter.domain = domain.name;
            // Set for a zone directory; list_dir uses the parsed address instead when it enters a
            // point directory.
            zone.filter.point = -1;
            list_dir(nodes, zone, cfg);
        }
    }
    foreach_node([&](node_record& n) {
        list_boxes(nodes, n.address, &n, cfg);
        return 0;
    }, cfg);
    // The positions in nodes.index mean nothing once the vector is moved out and sorted, so
    // entry_for must not be called after this.
    std::vector<node_queue> out = std::move(nodes.queues);
    std::sort(out.begin(), out.end(), [](const node_queue& a, const node_queue& b) {
        return compare_ftn_address(a.address, b.address) < 0;
    });
    // With a defnode every address counts as configured, and the node table is not searched.
    for (node_queue& q : out) q.configured = cfg.defnode || find_node(q.address, cfg) != nullptr;
    return out;
}

}  // namespace vornd
