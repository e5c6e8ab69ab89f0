// SPDX-License-Identifier: GPL-2.0-or-later
#include "outbound/scan.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/clock.h"
#include "host/files.h"
#include "host/listing_cache.h"
#include "common/text.h"
#include "config/config_set.h"
#include "config/nodes.h"
#include "host/errors.h"
#include "log/log.h"
#include "outbound/busy.h"
#include "outbound/scan.h"
#include "outbound/names.h"
#include "outbound/node_files.h"
#include "outbound/tree.h"
#include "outbound/uncallable.h"
#include "runtime/file_actions.h"

namespace vornd {

namespace {

// Logs a directory of the outbound tree that cannot be listed.
bool listing_opened(const dir_reader& listing, const std::string& dir) {
    if (!listing.ok()) write_log(1, "cannot opendir %s: %s", dir.c_str(), system_error_text(errno));
    return listing.ok();
}

// Tells a scan for one exact address from a walk over a whole zone, whose filter leaves the point
// at -1. handle_item takes items under a complete filter even when the address has no node entry.
bool is_complete_filter(const ftn_address& a) {
    return a.zone != -1 && a.net != -1 && a.node != -1 && a.point != -1 && !a.domain.empty();
}

// A busy or call flag met in the scan: a stale one is removed, a live one marks its node.
void check_flag(const std::string& path, const ftn_address& candidate, char kind,
                const config_set& cfg) {
    if (bsy_remove_stale(path, candidate, cfg)) return;
    node_record* node = node_with_defnode(candidate, cfg);
    if (!node) return;
    bsy_report_held(path, candidate);
    char seen = node->busy.load();
    // A 'b' is never replaced here; another value gives way to the new kind. A failed exchange
    // reloads `seen`, so the tests run again on what another thread just wrote. From 0, a 'c' is
    // stored, a later 'b' replaces it, and a 'c' after that changes nothing.
    while (seen != 'b' && seen != kind && !node->busy.compare_exchange_weak(seen, kind)) {
    }
}

void handle_item(ftn_queue* target, const std::string& path, const ftn_address& candidate,
                 const ftn_address& filter, const outbound_item& item, const config_set& cfg) {
    using t = outbound_item_type;
    // Flags come before the node check, so a stale one is removed even for an address which that
    // check would turn away.
    if (item.type == t::busy_flag || item.type == t::call_flag) {
        check_flag(path, candidate, item.type == t::busy_flag ? 'b' : 'c', cfg);
        return;
    }
    // With no defnode and no node entry, a broad walk drops the item, while a scan for one
    // complete address still takes it. The drop is reported only in mark mode.
    if (!cfg.defnode && !find_node(candidate, cfg) && !is_complete_filter(filter)) {
        if (target == mark_mode)
            report_uncallable_mail(candidate, item.flavour, uncallable_reason::not_configured, cfg);
        return;
    }
    switch (item.type) {
    case t::netmail:
    case t::request:
    case t::flow:
    case t::status:
        queue_add_file(target, path, candidate, item.flavour, item.action, item.kind, cfg);
        break;
    case t::hold:
        read_hold(candidate, path, cfg);
        break;
    default:
        break;
    }
}

// The directory is listed from memory kept current by change notices: every session
// scans it at its login, and a busy outbound holds a flag for each of them.
void scan_outbound_dir(ftn_queue* target, const std::string& dir, const ftn_address& filter,
                       const config_set& cfg) {
    std::vector<dir_reader::entry> entries;
    const bool aso = cfg.aso;
    // Keeps only the names that matter under the filter. The address and item worked out here are
    // thrown away, so the loop below calls outbound_entry again for each kept name.
    auto for_this_filter = [&](std::string_view name) {
        ftn_address candidate;
        outbound_item item;
        return outbound_entry(std::string(name), filter, aso, candidate, item);
    };
    if (!list_directory_cached(dir, for_this_filter, entries)) {
        write_log(1, "cannot opendir %s: %s", dir.c_str(), system_error_text(errno));
        return;
    }
    for (const dir_reader::entry& entry : entries) {
        const std::string& name = entry.name;
        ftn_address candidate;
        outbound_item item;
        if (!outbound_entry(name, filter, cfg.aso, candidate, item)) continue;
        std::string path = join_path(dir, name);
        // The point directory's own address becomes the new filter: its node is set and its point
        // still -1, so normal_candidate reads the digits inside as point numbers. A plain file
        // with such a name is passed over.
        if (item.type == outbound_item_type::point_dir && candidate.point == -1) {
            if (entry.is_directory) scan_outbound_dir(target, path, candidate, cfg);
            continue;
        }
        handle_item(target, path, candidate, filter, item, cfg);
    }
}

void scan_domain(ftn_queue* target, const domain_entry& domain, const config_set& cfg) {
    const std::string dir = outbound_root(domain);
    dir_reader listing(dir);
    if (!listing_opened(listing, dir)) return;
    dir_reader::entry entry;
    while (listing.next(entry)) {
        ftn_address filter;
        if (!zone_of_entry(entry.name, domain, cfg.aso, filter.zone)) continue;
        filter.domain = domain.name;
        // Point -1 leaves the point open. With 0, outbound_entry would turn point directories of
        // the normal layout into `other` items and their contents would not be scanned.
        filter.point = -1;
        scan_outbound_dir(target, join_path(dir, entry.name), filter, cfg);
    }
}

// Every plain file of one box goes to the queue with the box's flavour. An empty box
// is removed when `remove_empty` is set.
void scan_box(ftn_queue* target, const std::string& dir, const ftn_address& addr, char flavour,
              bool remove_empty, const config_set& cfg) {
    // Counts the plain files passed on. Dot files and subdirectories are not counted, so zero does
    // not prove that the directory is empty.
    int count = 0;
    {
        dir_reader listing(dir);
        if (!listing.ok()) return;
        dir_reader::entry entry;
        while (listing.next(entry)) {
            if (entry.name.empty() || entry.name[0] == '.') continue;
            std::string path = join_path(dir, entry.name);
            if (entry.is_directory) continue;
            queue_add_file(target, path, addr, flavour, 'd', 0, cfg);
            ++count;
        }
    }
    if (count > 0 || !remove_empty) return;
    // rmdir refuses a directory that still holds something, so a box with only dot files or
    // subdirectories stays and the failure is logged.
    if (::rmdir(dir.c_str()) == 0)
        write_log(3, "Empty filebox %s deleted", dir.c_str());
    else
        write_log(1, "Cannot delete empty filebox %s: %s", dir.c_str(), system_error_text(errno));
}

// An address without a node entry counts as having no password.
bool skipped_for_password(const node_record* node, bool unconditional, const config_set& cfg) {
    return !unconditional && cfg.send_if_pwd && (!node || !node->has_password());
}

}  // namespace

void scan_boxes(ftn_queue* target, std::span<const ftn_address> addrs, bool unconditional,
                const config_set& cfg) {
    for (const ftn_address& addr : addrs) {
        const node_record* node = node_with_defnode(addr, cfg);
        if (skipped_for_password(node, unconditional, cfg)) continue;
        for (const box_dir& box : box_dirs(addr, node, cfg))
            scan_box(target, box.path, addr, box.flavour, box.remove_empty, cfg);
    }
}

void scan_addresses(ftn_queue* target, std::span<const ftn_address> addrs, bool unconditional,
                    const config_set& cfg) {
    for (const ftn_address& addr : addrs) {
        // The setting is tested before the call so that the node lookup is made only when its
        // result matters.
        if (!unconditional && cfg.send_if_pwd &&
            skipped_for_password(node_with_defnode(addr, cfg), unconditional, cfg))
            continue;
        std::string name = outbound_name(addr, cfg);
        if (name.empty()) continue;
        auto sep = last_separator(name);
        if (!sep) continue;
        scan_outbound_dir(target, name.substr(0, *sep), addr, cfg);
    }
    scan_boxes(target, addrs, unconditional, cfg);
}

void scan_outbound(ftn_queue* target, const config_set& cfg) {
    for (const domain_entry& domain : cfg.domains)
        if (!domain.is_alias()) scan_domain(target, domain, cfg);

    // The walk holds the node-table lock throughout; the box scans look nodes up again.
    foreach_node(
        [&](node_record& node) {
            // The span covers this single local copy and is valid only during the call. Passing
            // true keeps send_if_pwd from skipping nodes without a password.
            const ftn_address addr = node.address;
            scan_boxes(target, std::span<const ftn_address>(&addr, 1), true, cfg);
            return 0;
        },
        cfg);
}

}  // namespace vornd
