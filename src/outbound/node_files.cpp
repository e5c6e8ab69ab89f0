// SPDX-License-Identifier: GPL-2.0-or-later
// Hold, try and poll files of one node.
#include "outbound/node_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/flavour.h"
#include "common/clock.h"
#include "host/files.h"
#include "common/text.h"
#include "config/addresses.h"
#include "config/config_set.h"
#include "config/nodes.h"
#include "host/errors.h"
#include "log/log.h"
#include "outbound/names.h"
#include "outbound/own_flow_writes.h"
#include "runtime/threads.h"
#include "runtime/file_actions.h"

namespace vornd {

namespace {

// Creates or truncates the file and writes `data` whole: 0, or -1 with errno set.
int write_whole_file(const std::string& path, const std::string& data) {
    unique_fd fd;
    if (rewrite_own_file(path, fd, 0666) != 0) return -1;
    std::size_t done = 0;
    // A write may take only part of the data, so each round goes on from `done`, and an
    // interrupted call is repeated. Empty data leaves an empty file.
    while (done < data.size()) {
        ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

std::string format_local(std::time_t when) {
    char text[32];
    std::tm tm = local_time(when);
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &tm);
    return text;
}

void write_try(const ftn_address& addr, try_counters c, const std::string& message,
               const config_set& cfg) {
    if (cfg.tries <= 0) return;
    std::string path = node_file_path(addr, ".try", cfg);
    if (path.empty()) return;
    // The length is stored in a single byte, so 255 is the longest message the file can describe.
    std::string text = cut_text(message, 255);
    std::string data;
    // The layout is two 16-bit counters, low byte first, then the length byte and the message. A
    // good count of 300 is written as 44 and 1, which read_counters turns back into 44 + 256 * 1.
    data += static_cast<char>(c.good & 0xff);
    data += static_cast<char>((c.good >> 8) & 0xff);
    data += static_cast<char>(c.failed & 0xff);
    data += static_cast<char>((c.failed >> 8) & 0xff);
    data += static_cast<char>(text.size());
    data += text;
    write_whole_file(path, data);  // a try file that cannot be written is lost quietly
}

// Reads the counters from the first four bytes of `fd`; false when it is shorter.
bool read_counters(int fd, try_counters& c) {
    unsigned char b[4];
    std::size_t got = 0;
    while (got < sizeof b) {
        ssize_t n = ::read(fd, b + got, sizeof b - got);
        if (n < 0 && errno == EINTR) continue;
        // End of file before the fourth byte counts as failure, and `c` is set only after all four
        // have arrived, so a short file leaves the caller's counters untouched.
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    c.good = b[0] + 256u * b[1];
    c.failed = b[2] + 256u * b[3];
    return true;
}

}  // namespace

std::string node_file_path(const ftn_address& addr, const char* ext, const config_set& cfg) {
    std::string name = outbound_name(addr, cfg);
    // The empty name goes back without the extension, so that callers can test for an unknown
    // domain with empty().
    if (name.empty()) return name;
    return cut_text(name + ext, max_path_length);
}

std::optional<std::int32_t> read_hold_file(const std::string& path) {
    unique_file file = open_stream(path, "r");
    // read_hold looks at errno after an empty result, so nothing that could change errno may come
    // between the failed open and this return.
    if (!file) return std::nullopt;
    char buf[32] = "";
    if (!std::fgets(buf, sizeof buf, file.get())) return 0;
    // Conversion stops at the first character that is not a digit, so a line end after the number
    // does no harm and text without a number gives 0.
    return static_cast<std::int32_t>(std::strtoul(buf, nullptr, 10));
}

std::optional<try_record> read_try_file(const std::string& path) {
    unique_fd fd = open_file(path, O_RDONLY);
    if (!fd) return std::nullopt;
    try_record r;
    if (!read_counters(fd.get(), r.counters)) return try_record{};
    unsigned char length = 0;
    // A file that ends after the counters is still a valid record, with an empty message.
    if (::read(fd.get(), &length, 1) != 1) return r;
    r.message.resize(length);
    std::size_t got = 0;
    while (got < length) {
        ssize_t n = ::read(fd.get(), r.message.data() + got, length - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // The length byte may promise more than the file holds: with 20 announced and 12 present, the
    // message is cut to the 12 bytes read.
    r.message.resize(got);
    return r;
}

void read_hold(const ftn_address& addr, const std::string& path, const config_set& cfg) {
    node_record* node = node_with_defnode(addr, cfg);
    if (!node) return;
    std::optional<std::int32_t> read = read_hold_file(path);
    // Must directly follow the read, before another call can change errno.
    const bool gone = !read && errno == ENOENT;  // removed since the directory was listed
    const std::int32_t until = read.value_or(0);
    node->hold_until = until;
    // A file that gave no time counts as 0, which has always passed, so it takes this path as
    // well. The file is deleted unless it had already gone.
    if (current_time() >= until) {
        node->hold_until = 0;
        if (!gone) delete_file(path);
    }
}

void hold_node(const ftn_address& addr, std::time_t when, const config_set& cfg) {
    // The mark and the file hold 32-bit times: a `when` of 3000000000 becomes 2147483647 instead
    // of wrapping to a negative time that would already have passed.
    const auto until = static_cast<std::int32_t>(std::min<std::time_t>(when, INT32_MAX));
    write_log(2, "holding %s (%s)", format_ftn_address(addr).c_str(), format_local(until).c_str());
    std::string path = node_file_path(addr, ".hld", cfg);
    if (path.empty()) return;
    // The file comes first and the mark follows only on success, so a node is not marked as held
    // when there is no hold file to back it.
    if (write_whole_file(path, format_bounded(32, "%lu", static_cast<unsigned long>(until))) != 0) {
        write_log(1, "%s: %s", path.c_str(), system_error_text(errno));
        return;
    }
    if (node_record* node = node_with_defnode(addr, cfg)) node->hold_until = until;
}

try_counters read_try(const ftn_address& addr, const config_set& cfg) {
    try_counters c;
    std::string path = node_file_path(addr, ".try", cfg);
    if (path.empty()) return c;
    unique_fd fd = open_file(path, O_RDONLY);
    // A missing or short file starts the counts again from 0, so a node's first call needs no
    // special case in bad_try and good_try.
    if (!fd || !read_counters(fd.get(), c)) return try_counters{};
    return c;
}

void bad_try(const ftn_address& addr, const std::string& message, const config_set& cfg) {
    if (cfg.tries <= 0) return;
    try_counters c = read_try(addr, cfg);
    c.failed += 1;
    // With `tries` at 3 and 2 failures on file, this call makes 3: the node is held for `hold`
    // seconds from now and both counters return to 0, so a full new run of failures is needed for
    // the next hold. The cast keeps its value because zero and negative limits returned above.
    if (c.failed >= static_cast<unsigned>(cfg.tries)) {
        c = try_counters{};
        const std::time_t until = current_time() + cfg.hold;
        hold_node(addr, until, cfg);
    }
    // Written after a hold too, so the message of the failure that caused it is kept beside the
    // cleared counters.
    write_try(addr, c, message, cfg);
}

void good_try(const ftn_address& addr, const std::string& message, const config_set& cfg) {
    if (cfg.tries <= 0) return;
    try_counters c = read_try(addr, cfg);
    c.failed = 0;
    // The file has two bytes for the count, so 65535 is followed by 0.
    c.good = (c.good + 1) % 65536;
    write_try(addr, c, message, cfg);
}

bool release_node(const ftn_address& addr, const config_set& cfg) {
    const std::string hold = node_file_path(addr, ".hld", cfg);
    if (hold.empty()) return false;
    write_log(2, "releasing %s", format_ftn_address(addr).c_str());
    bool removed = true;
    // Both files are tried even when the first cannot be removed, and one that is already absent
    // counts as removed.
    for (const std::string& path : {hold, node_file_path(addr, ".try", cfg)})
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            write_log(1, "%s: %s", path.c_str(), system_error_text(errno));
            removed = false;
        }
    if (node_record* node = find_node(addr, cfg)) node->hold_until = 0;
    return removed;
}

int create_poll(const ftn_address& addr, char flavour, const config_set& cfg) {
    char ext[] = ".flo";
    // Zero must be ruled out first, because strchr finds the terminator of the list for it and the
    // extension would then be cut to a lone dot. A flavour of 'd' turns ".flo" into ".dlo"; one
    // not in the list leaves ".flo".
    if (flavour != 0 && std::strchr(flow_flavours, flavour))
        ext[1] = static_cast<char>(std::tolower(static_cast<unsigned char>(flavour)));
    std::string path = node_file_path(addr, ext, cfg);
    if (path.empty()) {
        write_log(1, "%s: unknown domain", addr.domain.c_str());
        return 0;
    }
    // The directory for this zone or point may not exist before its first file.
    make_parent_path(path);
    if (file_exists(path)) return 1;
    if (create_empty_file(path)) {
        // Without this note the watch would take the new poll for mail written by another program.
        note_own_flow_state(path);
        return 1;
    }
    // Another process may create the file between the check above and the creation; the poll
    // exists then, which is all the caller needs.
    if (errno == EEXIST) return 1;
    write_log(1, "cannot create %s: %s", path.c_str(), system_error_text(errno));
    return 0;
}

int poll_node(const char* text, const config_set& cfg) {
    auto parsed = parse_ftn_address(text, cfg.domains);
    if (!parsed) {
        write_log(1, "`%s' cannot be parsed as a Fido-style address", text ? text : "");
        return 0;
    }
    ftn_address addr = *parsed;
    // Missing parts are filled in before the lookup, so that the table and the file name both use
    // the complete address.
    expand_address(addr, cfg.addresses, cfg.domains);
    write_log(4, "creating a poll for %s (`%c' flavour)", format_ftn_address(addr).c_str(), 'd');
    {
        // One hold covers both the lookup and the insertion, so two threads cannot each find the
        // node absent and add it. It ends with this block, before the file work of create_poll.
        lock_hold hold(node_table_lock);
        if (!node_with_defnode(addr, cfg)) {
            node_fields fields;
            fields.hosts = "*";
            add_node(addr, fields, cfg);
        }
    }
    return create_poll(addr, 'd', cfg);
}

}  // namespace vornd
