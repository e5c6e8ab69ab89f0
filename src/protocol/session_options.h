// SPDX-License-Identifier: GPL-2.0-or-later
// The modes a session runs in once its login settled them: CRYPT and its key states,
// the NR and ND modes (and the address whose ND status file holds the last
// confirmation), the compression streams of the file in each direction, and the rate
// limit of each direction.
//
// Threads: owned by the session's thread, like the session.
#pragma once
#include "common/address.h"
#include "protocol/codec.h"
#include "protocol/crypt.h"
#include "protocol/rate_limiter.h"

namespace vornd {

// nr_flags bits.
constexpr int nr_wanted = 1;        // this side wants NR and lists it
constexpr int nr_offer_minus1 = 2;  // this side offers its files with offset -1
constexpr int nr_peer_offered = 4;  // the peer has offered a file with offset -1
// nd_flags bits.
constexpr int nd_peer_asked = 1;    // the peer asked for ND
constexpr int nd_wanted = 2;        // this side wants ND
constexpr int nd_peer_nda = 4;      // the peer supports asymmetric ND

struct session_options {
    int crypt_mode = 0;                        // crypt_wanted, crypt_peer_asked, crypt_on
    crypt_keys out_keys, in_keys;
    int nr_flags = 0;
    int nd_flags = 0;
    ftn_address nd_addr;                       // zone -1: none
    compress_state compress;
    rate_limiter send_limit, recv_limit;
};

}  // namespace vornd
