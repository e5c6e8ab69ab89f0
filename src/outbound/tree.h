// SPDX-License-Identifier: GPL-2.0-or-later
// The shape of the outbound trees, shared by the walks over them (the scan, the
// watch for new mail, the sweep for flags of ended processes): which entries of a
// domain's outbound directory hold files for nodes, and what an entry of such a
// directory stands for.
#pragma once
#include <string>
#include <vector>

#include "common/address.h"
#include "outbound/names.h"

namespace vornd {

struct config_set;
struct domain_entry;
struct node_record;

// The directory that holds a domain's directories, as the scan lists it: cut to 259
// characters, a bare drive name ending in ":" given a separator.
std::string outbound_root(const domain_entry& domain);

// For an entry of outbound_root(): true when the scan enters it, with its zone (-1 in
// the 4D layout). In the normal layout an extension naming the default zone is not
// entered, since that zone's mail belongs in the base directory.
bool zone_of_entry(const std::string& name, const domain_entry& domain, bool aso, int& zone);

// What an entry of an outbound directory stands for under the directory's filter:
// the address it is for and what it is. False when the name is none of the layout's
// names or is for another address than a one-address filter names. A point directory
// of the normal layout comes back as a point_dir item whose candidate has point -1.
bool outbound_entry(const std::string& name, const ftn_address& filter, bool aso,
                    ftn_address& candidate, outbound_item& item);

// A directory of the outbound trees and the filter its entries are read with.
struct outbound_dir {
    std::string path;
    ftn_address filter;  // domain and zone; net and node too for a point directory
};

// Every zone directory (or 4D directory) of every domain that exists now, each
// followed by its point directories. Directories that cannot be listed are left out
// silently.
std::vector<outbound_dir> list_outbound_dirs(const config_set& cfg);

// A file box of a node: every plain file in it is sent to the node with the box's
// flavour. Boxes that do not exist are listed too.
struct box_dir {
    std::string path;
    char flavour = 0;
    bool remove_empty = false;  // an empty box is removed (`deletebox`; never an outbox)
};

// The boxes of one address in the order they are scanned: the node's own outbox,
// the five brakebox directories, then the filebox directories (dotted, dotted hold,
// short, short hold). `node` is the address's node entry, or null.
std::vector<box_dir> box_dirs(const ftn_address& addr, const node_record* node,
                              const config_set& cfg);

std::string join_path(const std::string& dir, const std::string& name);

}  // namespace vornd
