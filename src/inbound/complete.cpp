// SPDX-License-Identifier: GPL-2.0-or-later
#include "inbound/complete.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>

#include "common/clock.h"
#include "common/mask.h"
#include "common/packet_header.h"
#include "common/text.h"
#include "common/words.h"
#include "config/config_set.h"
#include "config/nodes.h"
#include "host/errors.h"
#include "inbound/partial.h"
#include "inbound/partial_headers.h"
#include "log/log.h"
#include "runtime/file_actions.h"
#include "runtime/live_sessions.h"

namespace vornd {

namespace {

constexpr size_t max_name_component = 255;  // what one directory entry may hold
constexpr int overwrite_attempts = 11;

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Conditions under which another attempt (or another name) may succeed: the name is
// taken, or the file is busy for the moment. A refused permission is no such case on
// this system: it does not depend on the name.
bool rename_may_pass(int code)
{
    return code == EEXIST || code == ENOTEMPTY || code == EISDIR || code == EBUSY ||
           code == EAGAIN || code == ETXTBSY;
}

// Packets, arcmail, ?ic files and requests are renamed before their extension.
bool renamed_at_stem(std::string_view name)
{
    return is_packet_name(name) || is_arcmail_name(name) || is_tic_name(name) ||
           is_request_name(name);
}

// Cuts the name to `limit` characters, keeping an extension of up to three characters.
void cut_name(std::string& name, size_t limit)
{
    if (name.size() <= limit) return;
    size_t dot = name.find_last_of('.');
    std::string ext;
    if (dot != std::string::npos && dot > 0 && name.size() - dot <= 4 && name.size() - dot < limit)
        ext = name.substr(dot);
    name = name.substr(0, limit - ext.size()) + ext;
}

// The data file about to be moved into the inbound, open for reading: never through a
// symlink, and only a regular file of this process's user. Its time becomes the
// file's. None (logged) when it is anything else.
unique_fd open_data(const transfer_file& file, const std::string& data)
{
    unique_fd fd = open_own_file(data, O_RDONLY);
    if (!fd) {
        write_log(1, "%s: %s, %s is not received", data.c_str(), system_error_text(errno),
                  file.net_name.c_str());
        return {};
    }
    if (set_descriptor_time(fd.get(), file.time) != 0)
        write_log(1, "touch %s: %s", data.c_str(), system_error_text(errno));
    return fd;
}

// After the rename: whether what now lies at `dest` is the data file checked before it
// (someone may have put another entry under the data's name in between). When not,
// that entry is taken out of the inbound again (the entry itself, never what it names).
bool placed_is_data(int data_fd, const std::string& dest)
{
    struct stat checked {};
    file_info placed;
    if (::fstat(data_fd, &checked) == 0 && entry_status(dest, placed) == 0 && placed.is_regular &&
        placed.inode == checked.st_ino && placed.device == checked.st_dev)
        return true;
    write_log(1, "%s is not the file received, removed", dest.c_str());
    ::unlink(dest.c_str());
    return false;
}

// Places the data under `dest` or the next free variant of it. 1, or 0 (logged).
int place_under_free_name(const transfer_file& file, const std::string& data,
                          std::string& dest, size_t name_start, size_t stem)
{
    unique_fd checked = open_data(file, data);
    if (!checked) return 0;
    for (;;) {
        if (rename_no_replace(data, dest) == 0) {
            if (!placed_is_data(checked.get(), dest)) return 0;
            write_log(2, "%s -> %s", file.net_name.c_str(), dest.c_str());
            return 1;
        }
        int code = errno;
        if (!rename_may_pass(code)) {
            write_log(1, "cannot rename %s to it's realname in %s: %s! (data stored in %s)",
                      file.net_name.c_str(), directory_part(dest).c_str(), system_error_text(code), data.c_str());
            return 0;
        }
        write_log(2, "error renaming `%s' to `%s': %s", data.c_str(), dest.c_str(),
                  system_error_text(code));
        char& c = dest[stem];
        if (is_letter(c) && c != 'z' && c != 'Z') {
            ++c;
        } else if (is_digit(c)) {
            c = c == '9' ? 'a' : static_cast<char>(c + 1);
        } else {
            if (stem == name_start || dest[stem - 1] == '.' || dest[stem - 1] == '/' ||
                dest[stem - 1] == '\\') {
                write_log(1, "cannot rename %s to it's realname in %s! (data stored in %s)",
                          file.net_name.c_str(), directory_part(dest).c_str(), data.c_str());
                return 0;
            }
            --stem;
        }
    }
}

// Places the data over `dest`, replacing an older file. 1, or 0 (logged).
int place_over_old(const transfer_file& file, const std::string& data, const std::string& dest)
{
    unique_fd checked = open_data(file, data);
    if (!checked) return 0;
    int code = 0;
    for (int attempt = 0; attempt < overwrite_attempts; ++attempt) {
        file_info old;
        bool replaced = entry_status(dest, old) == 0 && old.is_regular;
        if (rename_file(data, dest) == 0) {
            if (!placed_is_data(checked.get(), dest)) return 0;
            write_log(1, "%s -> %s%s", file.net_name.c_str(), dest.c_str(),
                      replaced ? " (overwrited)" : "");
            return 1;
        }
        code = errno;
        if (!rename_may_pass(code)) break;
    }
    write_log(1, "cannot rename %s to it's realname in %s: %s! (data stored in %s)",
              file.net_name.c_str(), directory_part(dest).c_str(), system_error_text(code), data.c_str());
    return 0;
}

// Reads the 58 header bytes; false when they cannot be read (logged).
bool read_header(const std::string& data_path, const std::string& net_name, uint8_t* header)
{
    unique_fd fd = open_file(data_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) {
        write_log(1, "can't open file %s: %s, header check failed for %s", data_path.c_str(),
                  system_error_text(errno), net_name.c_str());
        return false;
    }
    size_t got = 0;
    while (got < packet_header_size) {
        ssize_t n = ::read(fd.get(), header + got, packet_header_size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const char* why = n < 0 ? system_error_text(errno) : "unexpected end of file";
            write_log(1, "file %s read error: %s, header check failed for %s", data_path.c_str(),
                      why, net_name.c_str());
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

bool field_matches(int header_value, int address_value)
{
    return header_value == -1 || header_value == address_value;
}

// True when the packet's origin is one of the remote's addresses.
bool packet_from_remote(const receiving_session& s, const std::string& net_name,
                        const std::string& data_path)
{
    uint8_t header[packet_header_size];
    if (!read_header(data_path, net_name, header)) return false;
    packet_addresses pkt;
    if (!read_packet_addresses(header, pkt)) {
        int version = static_cast<int16_t>(static_cast<uint16_t>(header[18] | (header[19] << 8)));
        write_log(1, "pkt %s version is %d, expected 2; header check failed", net_name.c_str(),
                  version);
        return false;
    }
    write_log(5, "pkt addr is %d:%d/%d.%d for %s", pkt.orig_zone, pkt.orig_net, pkt.orig_node,
              pkt.orig_point, net_name.c_str());
    for (const ftn_address& a : s.remote_addresses)
        if (field_matches(pkt.orig_zone, a.zone) && field_matches(pkt.orig_net, a.net) &&
            pkt.orig_node == a.node && field_matches(pkt.orig_point, a.point))
            return true;
    write_log(1, "bad pkt addr: %d:%d/%d.%d (file %s)", pkt.orig_zone, pkt.orig_net, pkt.orig_node,
              pkt.orig_point, net_name.c_str());
    return false;
}

// The extension of the name in `path` (from `name_start`) becomes `ext`, cut to the
// old extension's length; a name without "." stays.
void replace_extension(std::string& path, size_t name_start, const std::string& ext)
{
    size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || dot < name_start) return;
    size_t old_length = path.size() - dot - 1;
    path = path.substr(0, dot + 1) + ext.substr(0, old_length);
}

// The data file of the file's pair: the one the session wrote, while it is still a
// regular file in the partial directory (the session's busy flags keep other sessions
// away from the pair); otherwise the pair is searched for as at the offer.
bool find_pair_data(std::string& data, const transfer_file& file, receiving_session& s,
                    const config_set& cfg)
{
    const std::string dir = partial_directory(s, cfg) + "/";
    file_info info;
    if (file.path.size() > dir.size() && file.path.compare(0, dir.size(), dir) == 0 &&
        entry_status(file.path, info) == 0 && info.is_regular) {
        data = file.path;
        return true;
    }
    return find_existing_partial(data, file, s, cfg) == tmp_found;
}

}  // namespace

std::string inbound_file_name(const std::string& net_name, int inboundcase,
                              const std::string& directory)
{
    std::string name = unescape_text(net_name);
    write_log(8, "%s", set_name_case(name, inboundcase));
    sanitize_name(name);
    if (name.find_first_not_of('.') == std::string::npos) name.assign(std::max<size_t>(name.size(), 1), '_');
    size_t room = max_path_length > directory.size() + 1 ? max_path_length - directory.size() - 1 : 1;
    cut_name(name, std::max<size_t>(1, std::min(room, max_name_component)));
    return name;
}

void check_packet_header(receiving_session& s, const std::string& net_name,
                         const std::string& data_path, std::string& destination,
                         const config_set& cfg)
{
    if (cfg.check_pkthdr.empty()) return;
    bool forced = false;
    bool listed = false;
    for (const ftn_address& a : s.remote_addresses) {
        const node_record* node = node_with_defnode(a, cfg);
        if (!node) continue;
        if (node->hc < 0) return;
        if (node->hc > 0) forced = true;
        if (node->listed == 1) listed = true;
    }
    if (!forced && (cfg.check_pkthdr_type & session_address_type(listed, s.auth_state == auth_secure)) == 0) return;
    if (packet_from_remote(s, net_name, data_path)) return;
    size_t slash = destination.find_last_of('/');
    replace_extension(destination, slash == std::string::npos ? 0 : slash + 1, cfg.check_pkthdr);
}

int place_received_file(transfer_file& file, receiving_session& s, const config_set& cfg,
                        std::string& dest)
{
    std::string data;
    if (!find_pair_data(data, file, s, cfg)) {
        write_log(1, "missing tmp file for %s!", file.net_name.c_str());
        return 0;
    }
    std::string name = inbound_file_name(file.net_name, cfg.inboundcase, s.inbound);
    dest = s.inbound + "/" + name;
    size_t name_start = s.inbound.size() + 1;
    bool free_name = !first_matching_mask(name, cfg.overwrite) || is_packet_name(name) ||
                     is_arcmail_name(name);
    int placed;
    if (free_name) {
        size_t stem = dest.size() - 1;
        if (renamed_at_stem(name) && name.size() > 4) stem -= 4;
        if (is_packet_name(name)) check_packet_header(s, file.net_name, data, dest, cfg);
        stem = std::min(stem, dest.size() - 1);
        placed = place_under_free_name(file, data, dest, name_start, stem);
    } else {
        placed = place_over_old(file, data, dest);
    }
    if (!placed) return 0;
    std::string header = partial_sibling(data, ".hr");
    delete_file_retry(header);
    forget_partial_header(header);
    return 1;
}

void count_received_file(const transfer_file& file, const std::string& dest, receiving_session& s)
{
    if (s.file_arrived) s.file_arrived(dest);
    if (s.remote_freq_count > 0 && is_request_name(file.net_name)) --s.remote_freq_count;
    uint64_t size = static_cast<uint64_t>(std::max<int64_t>(file.size, 0));
    s.bytes_received += size;
    ++s.files_received;
    live_file_done(live_direction::in, size);
    std::time_t seconds = current_time() - file.start;
    write_log(2, "rcvd: %s (%" PRIu64 ", %.2f CPS, %s)", file.net_name.c_str(), size,
              static_cast<double>(size) / static_cast<double>(seconds > 0 ? seconds : 1),
              s.remote_addresses.empty() ? "unknown"
                                         : format_ftn_address(s.remote_addresses.front()).c_str());
}

int complete_received_file(transfer_file& file, receiving_session& s, const config_set& cfg)
{
    std::string dest;
    if (!place_received_file(file, s, cfg, dest)) return 0;
    // The file's name in the inbound must survive a crash before the peer may drop its
    // copy: when it cannot be made safe, the file is not counted as received, and the
    // peer keeps it and sends it again (the pair is used up either way).
    if (!sync_directory(s.inbound)) return 0;
    count_received_file(file, dest, s);
    return 1;
}

}  // namespace vornd
