// SPDX-License-Identifier: GPL-2.0-or-later
// What the opening of a session learns and settles: the addresses this side presents,
// what the peer tells of itself in its M_NUL lines, the methods each side lists, the
// session's password and the challenge of the CRAM-MD5 login.
//
// Threads: owned by the session's thread, like the session.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "common/address.h"
#include "protocol/codec.h"

namespace vornd {

constexpr size_t max_remote_info = 120;
constexpr size_t max_password = 40;

struct handshake_state {
    int busy_count = 0;                        // remote addresses found busy
    std::vector<ftn_address> own_addresses;    // presented to the peer
    bool listed = false;                       // some remote address has a node entry
    bool hide_present = false;                 // hide-aka or present-aka rules exist
    std::string remote_sysname, remote_sysop, remote_location; // each at most 120
    int remote_major = 1, remote_minor = 0;
    bool remote_nr_bug = false;
    bool remote_extcmd = false;
    int remote_extras = 0;                     // method bits announced by the peer
    int own_extras = method_none;              // methods this side lists in "OPT"

    std::string password = "-";                // at most 40; "-" none, "" inconsistent
    int md_flag = 0;                           // 1 CRAM-MD5, -1 refused by -nomd
    std::vector<unsigned char> challenge;      // 1 to 64 bytes, or empty
};

}  // namespace vornd
