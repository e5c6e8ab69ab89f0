// SPDX-License-Identifier: GPL-2.0-or-later
#include "outbound/tree.h"

#include <cctype>
#include <cstdlib>
#include <string_view>

#include "common/text.h"
#include "config/config_set.h"
#include "config/nodes.h"
#include "outbound/names.h"
#include "host/files.h"

namespace vornd {

namespace {

// The address a normal-layout name stands for under `filter`, or false when the entry
// is for another address than a one-address scan wants.
bool normal_candidate(unsigned long digits, const ftn_address& filter, ftn_address& out) {
    out = filter;
    // With the node fixed and the point not 0, the digits are a point number. Otherwise the high
    // 16 bits are the net and the low 16 the node: 0x0001000a gives net 1, node 10.
    if (filter.node != -1 && filter.point != 0) {
        out.point = static_cast<int>(digits);
    } else {
        out.net = static_cast<int>(digits >> 16);
        out.node = static_cast<int>(digits & 0xffff);
    }
    // Only a filter with both node and point set can reject a name. `out` began as a copy of the
    // filter, so a difference can come only from the numbers just read from the digits.
    return !(filter.node != -1 && filter.point != -1 && compare_ftn_address(out, filter) != 0);
}

// A -1 in the filter matches every value of that number. The domain is not compared;
// outbound_entry copies it from the filter afterwards.
bool matches_filter(const ftn_address& filter, const ftn_address& found) {
    return (filter.zone == -1 || filter.zone == found.zone) &&
           (filter.net == -1 || filter.net == found.net) &&
           (filter.node == -1 || filter.node == found.node) &&
           (filter.point == -1 || filter.point == found.point);
}

}  // namespace

std::string join_path(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

std::string outbound_root(const domain_entry& domain) {
    std::string dir = cut_text(domain.outbound_dir, max_path_length);
    if (!dir.empty() && dir.back() == ':') dir += '/';
    return dir;
}

bool zone_of_entry(const std::string& name, const domain_entry& domain, bool aso, int& zone) {
    const std::string& base = domain.outbound_base;
    if (name.size() < base.size() || compare_nocase_n(name, base, base.size()) != 0) return false;
    std::string_view rest = std::string_view(name).substr(base.size());
    // After the base name, matched without regard to case, there may be nothing or a dot followed
    // by a hex digit. For a base of "out", both "out" and "out.01f" pass, the latter as zone 31.
    if (!rest.empty() && (rest.size() < 2 || rest[0] != '.' ||
                          !std::isxdigit(static_cast<unsigned char>(rest[1]))))
        return false;
    // In the 4D layout the zone stands in each file name, so -1 lets matches_filter accept every
    // zone.
    if (aso) {
        zone = -1;
        return true;
    }
    if (rest.empty()) {
        zone = domain.default_zone;
        return true;
    }
    zone = static_cast<int>(std::strtoul(std::string(rest.substr(1)).c_str(), nullptr, 16));
    // `zone` has been written even when this returns false, so a caller must test the result
    // before using it.
    return zone != domain.default_zone;
}

bool outbound_entry(const std::string& name, const ftn_address& filter, bool aso,
                    ftn_address& candidate, outbound_item& item) {
    if (!aso) {
        auto digits = parse_normal_name(name);
        if (!digits || !normal_candidate(*digits, filter, candidate)) return false;
        item = classify_extension(std::string_view(name).substr(9));
        // This test must come before the point is defaulted to 0 below, or point directories could
        // no longer be told apart. One met while the point is already fixed, as inside another
        // point directory, becomes `other`; for the remaining items an open point means the node
        // itself, point 0.
        if (item.type == outbound_item_type::point_dir && candidate.point == -1) return true;
        if (item.type == outbound_item_type::point_dir) item.type = outbound_item_type::other;
        if (candidate.point == -1) candidate.point = 0;
        return true;
    }
    ftn_address found;
    if (!parse_4d_name(name, found) || !matches_filter(filter, found)) return false;
    candidate = found;
    candidate.domain = filter.domain;
    // The type is taken from the last three characters. This relies on parse_4d_name accepting
    // only names at least that long, since substr throws when the start lies past the end.
    item = classify_extension(std::string_view(name).substr(name.size() - 3));
    return true;
}

namespace {

std::string dotted(const ftn_address& a) {
    // The casts make a -1 print as 4294967295. Four such numbers and three dots take 43
    // characters, within the bound of 64.
    return format_bounded(64, "%u.%u.%u.%u", static_cast<unsigned>(a.zone),
                          static_cast<unsigned>(a.net), static_cast<unsigned>(a.node),
                          static_cast<unsigned>(a.point));
}

}  // namespace

std::vector<box_dir> box_dirs(const ftn_address& addr, const node_record* node,
                              const config_set& cfg) {
    static const struct { const char* suffix; char flavour; } brake_dirs[] = {
        {"Immediate", 'i'}, {"Crash", 'c'}, {"Direct", 'd'}, {"Normal", 'f'}, {"Hold", 'h'}};
    std::vector<box_dir> boxes;
    if (node && !node->outbox.empty()) boxes.push_back({node->outbox, node->flavour, false});
    if (!cfg.brakebox.empty()) {
        // For domain "net" and address 2:30/4.0 the crash box is "net.2.30.4.0.Crash" under the
        // brakebox directory.
        std::string prefix = join_path(cfg.brakebox, addr.domain + "." + dotted(addr) + ".");
        for (const auto& brake : brake_dirs)
            boxes.push_back({prefix + brake.suffix, brake.flavour, cfg.deletebox});
    }
    if (!cfg.filebox.empty()) {
        std::string dotted_dir = join_path(cfg.filebox, dotted(addr));
        std::string short_dir = join_path(cfg.filebox, short_filebox_name(addr));
        boxes.push_back({dotted_dir, 'f', cfg.deletebox});
        boxes.push_back({dotted_dir + ".H", 'h', cfg.deletebox});
        boxes.push_back({short_dir, 'f', cfg.deletebox});
        boxes.push_back({short_dir + "H", 'h', cfg.deletebox});
    }
    return boxes;
}

std::vector<outbound_dir> list_outbound_dirs(const config_set& cfg) {
    std::vector<outbound_dir> dirs;
    for (const domain_entry& domain : cfg.domains) {
        if (domain.is_alias()) continue;
        const std::string root = outbound_root(domain);
        dir_reader listing(root);
        dir_reader::entry entry;
        while (listing.ok() && listing.next(entry)) {
            outbound_dir zone_dir{join_path(root, entry.name), {}};
            if (!zone_of_entry(entry.name, domain, cfg.aso, zone_dir.filter.zone)) continue;
            zone_dir.filter.domain = domain.name;
            zone_dir.filter.point = -1;
            dir_reader inner(zone_dir.path);
            if (!inner.ok()) continue;
            // Pushed before its point directories are read, which gives the order parent first,
            // then points.
            dirs.push_back(zone_dir);
            dir_reader::entry point;
            while (!cfg.aso && inner.next(point)) {
                outbound_dir point_dir{join_path(zone_dir.path, point.name), {}};
                outbound_item item;
                // The type alone is enough here: outbound_entry returns point_dir only while the
                // candidate's point is -1. That candidate is stored as the filter for reading the
                // point directory.
                if (point.is_directory &&
                    outbound_entry(point.name, zone_dir.filter, false, point_dir.filter, item) &&
                    item.type == outbound_item_type::point_dir)
                    dirs.push_back(point_dir);
            }
        }
    }
    return dirs;
}

}  // namespace vornd
