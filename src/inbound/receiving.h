// SPDX-License-Identifier: GPL-2.0-or-later
// What the inbound knows of the session that receives: who the remote is, whether the
// session is secure, where its files go, the file coming in and the counters that a
// completed file raises. The protocol's session record is built on this one and passes
// itself; the inbound sees nothing else of the session.
//
// Threads: owned by the session's thread, like the session.
#pragma once
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "common/address.h"
#include "host/files.h"

namespace vornd {

// One file in transfer, in either direction.
struct transfer_file {
    std::string path;       // local path, at most 260 characters
    std::string flow_path;  // the flow file that named it; empty from the queue itself
    std::string net_name;   // the name on the wire, escaped; empty: record unused
    char action = 0;        // 'd', 't', 's', 'a' or 0
    char kind = 0;          // queue entry kind; 0 for a file named in a flow file
    int64_t size = 0;
    time_t start = 0;       // when its transfer began
    int32_t time = 0;       // modification time, seconds since 1970
    unique_file file;       // the open local file, or none
    ftn_address address;    // the address the file belongs to
};

// auth_state values.
constexpr int auth_none = 0;
constexpr int auth_nonsecure = 1;
constexpr int auth_secure = 2;

struct receiving_session {
    std::vector<ftn_address> remote_addresses; // accepted first, then those found busy
    int accepted_count = 0;
    int auth_state = auth_none;
    bool refuse_all = false;                   // files are refused after a local failure
    std::string inbound;                       // where completed files go
    transfer_file in;                          // the file being received
    int remote_freq_count = 0;                 // file requests the peer announced
    int files_received = 0;
    uint64_t bytes_received = 0;
    // Called with the inbound path of each completed file, before it is counted.
    std::function<void(const std::string& path)> file_arrived;
};

}  // namespace vornd
