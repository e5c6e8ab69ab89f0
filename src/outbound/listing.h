// SPDX-License-Identifier: GPL-2.0-or-later
// The outbound as a sysop looks at it: for every node that has something there, what
// waits (netmail, flow files and the files they list, requests, transfer status, box
// files), how much and since when, its hold and try files, and the busy and call flags
// with the process that made them. Read from the files alone, with the scan's own
// rules for names and boxes, so it tells the same whether or not a daemon runs; it
// changes nothing (a passed hold or a stale flag is shown, not removed).
//
// Threads: any; nothing is shared but the configuration it is given. Files that
// vanish while they are looked at are left out.
#pragma once
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "common/address.h"
#include "outbound/node_files.h"

namespace vornd {

struct config_set;

// One file waiting for a node.
struct waiting_file {
    std::string path;
    // 'm' netmail, 'l' flow file, 'r' request, 's' transfer status (path: the file it
    // names), 'b' a file of a box, 'f' a file a flow file lists.
    char kind = 0;
    char flavour = 0;     // as found; a listed file takes its flow file's
    uint64_t size = 0;    // bytes to send (0 for a flow file itself: its files count)
    std::time_t mtime = 0;
};

// A busy ('b') or call ('c') flag of the node.
struct node_flag {
    char kind = 0;
    std::string path;
    std::optional<long> owner;  // the process id it holds, when it holds one
    bool owner_running = false; // that process runs on this host
    std::time_t mtime = 0;
};

struct node_queue {
    ftn_address address;
    bool configured = false;  // a node line (or a defnode) covers it
    char mail_flavour = 0;    // best netmail flavour, 0 none
    char files_flavour = 0;   // best flavour of everything else
    std::vector<waiting_file> files;
    uint64_t bytes = 0;       // sum of the sizes
    std::size_t file_count = 0;  // files to send: netmail, requests, listed and box files
    std::time_t oldest = 0;   // modification time of the oldest file; 0 none
    std::optional<std::int32_t> hold_until;  // from the hold file
    std::optional<try_record> tries;         // from the try file
    std::vector<node_flag> flags;
};

// Every node with files, a hold, a try file or a flag in any domain's outbound or in
// its boxes, sorted by address.
std::vector<node_queue> list_outbound_queue(const config_set& cfg);

}  // namespace vornd
