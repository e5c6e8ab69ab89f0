// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/shared_packet.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/packet_header.h"
#include "config/config_set.h"
#include "config/nodes.h"
#include "log/log.h"
#include "protocol/session_state.h"

namespace vornd {

namespace {

// Readdresses an outgoing packet in place when its header names one of the configured shared
// addresses. fix_shared_packet reads the destination, looks for it in cfg.shares, picks the real
// recipient from the session, then writes that recipient's address and packet password into the
// same buffer. Each early return comes before the first write, so a header that does not qualify
// keeps its bytes. The constants place the password in bytes 26 to 33 of the header.
constexpr size_t packet_password_offset = 26;
constexpr size_t packet_password_size = 8;

}  // namespace

void fix_shared_packet(session_state& s, unsigned char* header, size_t len, const config_set& cfg)
{
    packet_addresses pkt;
    if (len < packet_header_size || !read_packet_addresses(header, pkt)) return;
    write_log(9, "First block of %s", s.out.path.c_str());
    write_log(7, "PKT dest: %d:%d/%d.%d", pkt.dest_zone, pkt.dest_net, pkt.dest_node,
              pkt.dest_point);
    auto shared = std::find_if(cfg.shares.begin(), cfg.shares.end(), [&](const share_entry& e) {
        return e.shared.zone == pkt.dest_zone && e.shared.net == pkt.dest_net &&
               e.shared.node == pkt.dest_node && e.shared.point == pkt.dest_point;
    });
    if (shared == cfg.shares.end()) return;

    // The called node takes precedence; without one, the first remote address serves, but only
    // once at least one address was accepted.
    const node_record* node = s.called_node;
    ftn_address dest;
    if (node) {
        dest = node->address;
    } else if (s.accepted_count > 0 && !s.remote_addresses.empty()) {
        dest = s.remote_addresses.front();
        // This lookup matters for the password alone: dest is already set, so a null node still
        // gets the new destination, with the password left zeroed.
        node = node_with_defnode(dest, cfg);
    } else {
        return;
    }
    packet_addresses change;
    change.dest_zone = dest.zone;
    change.dest_net = dest.net;
    change.dest_node = dest.node;
    change.dest_point = dest.point;
    write_packet_addresses(header, change);
    read_packet_addresses(header, pkt);
    write_log(7, "Change dest to: %d:%d/%d.%d", pkt.dest_zone, pkt.dest_net, pkt.dest_node,
              pkt.dest_point);

    unsigned char* password = header + packet_password_offset;
    // Zeroing the whole field removes the old password and pads a shorter new one: three
    // characters leave five zero bytes, while eight or more fill the field with no terminator.
    std::memset(password, 0, packet_password_size);
    if (node && node->packet_password && *node->packet_password != "-") {
        const std::string& p = *node->packet_password;
        std::memcpy(password, p.data(), std::min(p.size(), packet_password_size));
    }
}

}  // namespace vornd
