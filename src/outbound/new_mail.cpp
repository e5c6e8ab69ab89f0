// SPDX-License-Identifier: GPL-2.0-or-later
#include "outbound/new_mail.h"

#include <map>

#include "common/clock.h"
#include "config/config_set.h"
#include "config/nodes.h"
#include "host/files.h"
#include "outbound/tree.h"

namespace vornd {

namespace {

using kind = mail_dir::kind;

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives an
// empty string, which add_box_dirs takes as no directory to watch.
std::string parent_of(const std::string& path) {
    auto sep = path.find_last_of('/');
    if (sep == std::string::npos) return std::string();
    return sep == 0 ? std::string("/") : path.substr(0, sep);
}

std::string last_part(const std::string& path) {
    auto sep = path.find_last_of('/');
    return sep == std::string::npos ? path : path.substr(sep + 1);
}

// The point directories a zone directory holds now.
void add_point_dirs(const mail_dir& zone, bool aso, std::vector<mail_dir>& out) {
    // In the 4D layout the point is part of each file name, so there are no point directories to
    // look for.
    if (aso) return;
    dir_reader listing(zone.path);
    dir_reader::entry entry;
    while (listing.ok() && listing.next(entry)) {
        if (!entry.is_directory) continue;
        ftn_address candidate;
        outbound_item item;
        // The candidate becomes the filter for the entries of the new directory, so one with a
        // fixed point is passed over. mail_dirs_in makes the same test for a directory that
        // appears later, and the two must agree.
        if (outbound_entry(entry.name, zone.address, false, candidate, item) &&
            item.type == outbound_item_type::point_dir && candidate.point == -1)
            out.push_back({kind::point, join_path(zone.path, entry.name), candidate, {}});
    }
}

void add_box_dirs(const config_set& cfg, std::vector<mail_dir>& out) {
    // Keyed by path, so boxes missing from the same directory share one entry: with /box/a and
    // /box/b both absent, /box is listed once with two missing names.
    std::map<std::string, mail_dir> parents;
    foreach_node(
        [&](node_record& node) {
            const ftn_address addr = node.address;
            for (const box_dir& box : box_dirs(addr, &node, cfg)) {
                if (is_directory(box.path)) {
                    out.push_back({kind::box, box.path, addr, {}});
                    continue;
                }
                // Only one level up is tried. When that directory is absent too, nothing is listed
                // for this box.
                const std::string parent = parent_of(box.path);
                if (parent.empty() || !is_directory(parent)) continue;
                mail_dir& dir = parents[parent];
                dir.what = kind::box_parent;
                dir.path = parent;
                // The address is kept with the name because mail_dirs_in has only the name of a
                // new directory to find out whose box it is.
                dir.missing_boxes.emplace_back(last_part(box.path), addr);
            }
            return 0;
        },
        cfg);
    for (auto& [path, dir] : parents) out.push_back(std::move(dir));
}

// A hold that ends exactly now no longer counts, as in read_hold. An address for which no node is
// found is never due.
bool node_wants_call(const ftn_address& addr, const config_set& cfg) {
    const node_record* node = node_with_defnode(addr, cfg);
    return node && node->hold_until.load() <= current_time();
}

}  // namespace

std::vector<mail_dir> mail_dirs(const config_set& cfg) {
    std::vector<mail_dir> dirs;
    for (const domain_entry& domain : cfg.domains) {
        if (domain.is_alias()) continue;
        // Only the domain name goes into the address; mail_dirs_in uses it to find the domain
        // again when a directory appears below this root.
        mail_dir root{kind::root, outbound_root(domain), {}, {}};
        root.address.domain = domain.name;
        if (is_directory(root.path)) dirs.push_back(root);
    }
    // The listing gives a path and a filter but no kind, so the kind is read from the filter: a
    // net of -1 marks a zone directory, any other net a point directory.
    for (const outbound_dir& dir : list_outbound_dirs(cfg))
        dirs.push_back({dir.filter.net == -1 ? kind::zone : kind::point, dir.path, dir.filter, {}});
    add_box_dirs(cfg, dirs);
    return dirs;
}

// The name and the kind of the parent decide; nothing here checks that the name is a directory, so
// that is for the caller to know.
std::vector<mail_dir> mail_dirs_in(const mail_dir& parent, const std::string& name,
                                   const config_set& cfg) {
    std::vector<mail_dir> dirs;
    const std::string path = join_path(parent.path, name);
    switch (parent.what) {
        case kind::root: {
            const domain_entry* domain = find_domain(parent.address.domain, cfg.domains);
            mail_dir zone{kind::zone, path, {}, {}};
            if (!domain || !zone_of_entry(name, *domain, cfg.aso, zone.address.zone)) break;
            zone.address.domain = domain->name;
            zone.address.point = -1;
            dirs.push_back(zone);
            // Point directories may have been made before the zone directory was noticed, and no
            // later notice would bring them in.
            add_point_dirs(zone, cfg.aso, dirs);
            break;
        }
        case kind::zone: {
            ftn_address candidate;
            outbound_item item;
            if (!cfg.aso && outbound_entry(name, parent.address, false, candidate, item) &&
                item.type == outbound_item_type::point_dir && candidate.point == -1)
                dirs.push_back({kind::point, path, candidate, {}});
            break;
        }
        case kind::box_parent:
            // The loop goes on after a match, so nodes that share one box path each get their own
            // entry.
            for (const auto& [box, addr] : parent.missing_boxes)
                if (box == name) dirs.push_back({kind::box, path, addr, {}});
            break;
        case kind::point:
        case kind::box:
            break;
    }
    return dirs;
}

bool is_mail_to_call(const mail_dir& dir, const std::string& name, const config_set& cfg) {
    // Everything in a box is for the one address of the box, so the name is not parsed; names that
    // start with a dot are passed over.
    if (dir.what == kind::box) return !name.empty() && name[0] != '.' && node_wants_call(dir.address, cfg);
    if (dir.what != kind::zone && dir.what != kind::point) return false;
    ftn_address candidate;
    outbound_item item;
    if (!outbound_entry(name, dir.address, cfg.aso, candidate, item)) return false;
    using t = outbound_item_type;
    if (item.type != t::netmail && item.type != t::flow && item.type != t::request) return false;
    return node_wants_call(candidate, cfg);
}

bool is_flag_before_mail(const mail_dir& dir, const std::string& name, const config_set& cfg) {
    if (dir.what != kind::zone && dir.what != kind::point) return false;
    ftn_address candidate;
    outbound_item item;
    if (!outbound_entry(name, dir.address, cfg.aso, candidate, item)) return false;
    using t = outbound_item_type;
    if (item.type != t::busy_flag && item.type != t::call_flag) return false;
    // A node that is unknown or on hold ends the check here, before any names are built.
    if (!node_wants_call(candidate, cfg)) return false;
    // The node's mail lies beside its flag under the same stem, in the case its flag has.
    const std::size_t dot = name.find_last_of('.');
    // A name without a dot, or with nothing after it, has no letter to take the case from; this
    // also keeps the next index within the name.
    if (dot == std::string::npos || dot + 1 >= name.size()) return false;
    const bool upper = name[dot + 1] >= 'A' && name[dot + 1] <= 'Z';
    static const char* const endings[] = {"lo", "ut"};
    // Thirteen names are tried: "req", and six flavour letters with each of the two endings, such
    // as "ilo" and "iut".
    std::vector<std::string> extensions = {"req"};
    for (const char* ending : endings)
        for (char flavour : std::string("icdfoh")) extensions.push_back(std::string(1, flavour) + ending);
    for (std::string ext : extensions) {
        // The extensions hold only the letters a to z, so the shift turns "req" into "REQ". A
        // removed "00010002.BSY" thus leads to "00010002.REQ".
        if (upper)
            for (char& c : ext) c = static_cast<char>(c - 'a' + 'A');
        // The name was built here and not seen in the directory, so it must pass the same test as
        // a new arrival and also exist.
        const std::string mail = name.substr(0, dot + 1) + ext;
        if (is_mail_to_call(dir, mail, cfg) && file_exists(join_path(dir.path, mail))) return true;
    }
    return false;
}

}  // namespace vornd
