// SPDX-License-Identifier: GPL-2.0-or-later
#include "outbound/queue.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "host/files.h"
#include "common/text.h"
#include "config/config_set.h"
#include "config/nodes.h"
#include "host/errors.h"
#include "log/log.h"
#include "outbound/flow_lines.h"
#include "outbound/uncallable.h"

namespace vornd {

namespace {

// Raises an atomic flavour mark to `flavour` when that ranks first.
void raise_mark(std::atomic<char>& mark, char flavour) {
    // A failed exchange loads the current mark into `held`, so the ranking is judged again against
    // what another thread stored. The loop ends when the mark is already as good or the new one is
    // in place, and a better mark is never replaced by a worse one.
    char held = mark.load();
    while (better_flavour(held, flavour) != held && !mark.compare_exchange_weak(held, flavour)) {
    }
}

void mark_node(const ftn_address& addr, char flavour, char kind, const config_set& cfg,
               std::vector<ftn_address>& reached) {
    // Each address is handled once per call from outside. This ends the recursion when shares name
    // each other as members, and spares a member reached by two routes a second report.
    for (const ftn_address& seen : reached)
        if (compare_ftn_address(seen, addr) == 0) return;
    reached.push_back(addr);
    // Mail for a shared address makes its members due as well. They are marked before the node
    // lookup, so a shared address that has no node of its own still reaches them.
    for (const share_entry& share : cfg.shares)
        if (compare_ftn_address(share.shared, addr) == 0)
            for (const ftn_address& member : share.members)
                mark_node(member, flavour, kind, cfg, reached);
    node_record* node = node_with_defnode(addr, cfg);
    if (!node) return;
    // The report does not stop the marking: a node with "-" as its host list still gets its
    // flavour mark.
    if (node_hosts(*node) == "-") report_uncallable_mail(addr, flavour, uncallable_reason::no_host, cfg);
    raise_mark(kind == 'm' ? node->mail_flavour : node->files_flavour, flavour);
}

bool read_status_file(const std::string& path, queue_entry& entry) {
    unique_file file = open_stream(path, "r");
    if (!file) {
        write_log(1, "Can't open %s: %s", path.c_str(), system_error_text(errno));
        return false;
    }
    // One line of up to 260 characters is taken; whatever follows in the file is ignored.
    char buf[261];
    if (!std::fgets(buf, sizeof buf, file.get())) {
        write_log(1, "Incorrect status (can't fgets), ignored");
        return false;
    }
    std::string line(buf);
    if (!line.empty() && std::isspace(static_cast<unsigned char>(line[0]))) {
        write_log(1, "Incorrect status (space first), ignored");
        return false;
    }
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    write_log(2, "Status is '%s'", line.c_str());
    std::vector<std::string> words;
    // A parsing failure is only logged here; the number of words found decides whether the line is
    // used.
    if (!split_words(3, words, line)) write_log(1, "Status: cannot parse args");
    if (words.size() < 3) {
        write_log(1, "Incorrect status, ignored");
        return false;
    }
    // The words are path, size and time: "/in/a.pkt 512 1000" gives the path /in/a.pkt, size 512
    // and time 1000. A size or time that does not start with a number becomes 0.
    entry.path = cut_text(words[0], max_path_length);
    entry.size = std::strtoull(words[1].c_str(), nullptr, 10);
    entry.time = static_cast<int32_t>(std::strtol(words[2].c_str(), nullptr, 10));
    return true;
}

std::optional<queue_entry> make_entry(const std::string& path, const ftn_address& addr,
                                      char flavour, char action, char kind) {
    queue_entry entry;
    entry.address = addr;
    entry.flavour = flavour;
    entry.action = action;
    entry.kind = kind;
    // A status entry takes its path, size and time from the text inside the file, so it can fail.
    // The other kinds name the file itself and leave the size for queue_sizes to find.
    if (kind == 's') {
        if (!read_status_file(path, entry)) return std::nullopt;
    } else {
        entry.path = cut_text(path, max_path_length);
    }
    return entry;
}

// The point is not looked at: an address with only a point set still counts as none.
bool has_no_address(const ftn_address& a) {
    return a.domain.empty() && a.zone == -1 && a.net == -1 && a.node == -1;
}

// The ranks are 's' 0, 'r' 1, 'm' 2 and 'l' 3; zero and unknown kinds get 4 and so come last for
// an address.
int kind_rank(char kind) {
    static const char order[] = "srml";
    if (kind != 0)
        if (const char* p = std::strchr(order, kind)) return static_cast<int>(p - order);
    return 4;
}

// The sort key: taken entries first (all equal), then no address, then the position
// of the address among the remotes (absent ones after all present ones), then kind.
struct sort_key {
    int taken, address, kind;
    bool operator<(const sort_key& o) const {
        if (taken != o.taken) return taken < o.taken;
        if (address != o.address) return address < o.address;
        return kind < o.kind;
    }
};

sort_key key_of(const queue_entry& e, std::span<const ftn_address> remotes) {
    // Equal keys together with the stable sort leave taken entries in the order they had.
    if (e.taken) return {0, 0, 0};
    // With two remotes, an entry without an address gets 0, the first remote 1, the second 2, and
    // an address among neither 3.
    int address = static_cast<int>(remotes.size()) + 1;
    if (has_no_address(e.address)) {
        address = 0;
    } else {
        for (std::size_t i = 0; i < remotes.size(); ++i)
            if (compare_ftn_address(remotes[i], e.address) == 0) {
                address = static_cast<int>(i) + 1;
                // An address listed twice counts at its first place.
                break;
            }
    }
    return {1, address, kind_rank(e.kind)};
}

// Size and time of a flow file's entry: the files it lists that exist.
void size_flow_file(queue_entry& entry, queue_totals& totals) {
    entry.size = 0;
    entry.time = 0;
    read_flow_lines(entry.path, [&](const std::string& listed) {
        file_info info;
        // A listed file that cannot be looked up adds nothing: with files of 100 and 50 bytes
        // present and a third missing, the size is 150. The time becomes that of the newest file
        // found.
        if (file_status(listed, info) != 0) return;
        totals.files += info.size;
        entry.size += info.size;
        if (info.mtime > entry.time) entry.time = static_cast<int32_t>(info.mtime);
    });
}

}  // namespace

void queue_add_file(ftn_queue* target, const std::string& path, const ftn_address& addr,
                    char flavour, char action, char kind, const config_set& cfg) {
    // mark_mode is compared as a pointer and not used as a queue: in this mode no entry is made
    // and the path is not read, only the flavour marks of the nodes are raised.
    if (target == mark_mode) {
        std::vector<ftn_address> reached;
        mark_node(addr, flavour, kind, cfg, reached);
        return;
    }
    // Entries go to the front, so the last one added is the first in the queue until it is sorted.
    // A status file that cannot be used adds nothing.
    if (auto entry = make_entry(path, addr, flavour, action, kind))
        target->push_front(std::move(*entry));
}

void queue_append(ftn_queue& queue, const std::string& path, const ftn_address& addr,
                  char flavour, char action, char kind, const config_set& cfg) {
    if (auto entry = make_entry(path, addr, flavour, action, kind))
        queue.push_back(std::move(*entry));
}

ftn_queue& ftn_queue::operator=(const ftn_queue& other) {
    if (this != &other) {
        entries_ = other.entries_;
        // The other queue's cursor points into its own list and cannot be copied. Starting at the
        // beginning is correct because queue_next passes over taken entries.
        untaken_ = entries_.begin();
    }
    return *this;
}

ftn_queue& ftn_queue::operator=(ftn_queue&& other) noexcept {
    if (this != &other) {
        entries_ = std::move(other.entries_);
        untaken_ = entries_.begin();
        // A moved-from list has no defined content, so it is emptied and its cursor set to match.
        other.clear();
    }
    return *this;
}

void ftn_queue::push_front(queue_entry entry) {
    entries_.push_front(std::move(entry));
    // The new entry lies before the old cursor and would be missed unless the cursor goes back to
    // the front.
    untaken_ = entries_.begin();
}

void ftn_queue::push_back(queue_entry entry) {
    entries_.push_back(std::move(entry));
    // Only a cursor that had run off the end needs moving; any other will reach the new last entry
    // by itself.
    if (untaken_ == entries_.end()) untaken_ = std::prev(entries_.end());
}

void ftn_queue::clear() {
    entries_.clear();
    untaken_ = entries_.end();
}

void queue_sort(ftn_queue& queue, std::span<const ftn_address> remotes, const config_set& cfg) {
    ftn_queue::entries& entries = queue.entries_;
    // The iterators are sorted and the list is relinked afterwards, so a pointer handed out by
    // queue_next stays valid across a sort.
    std::vector<std::pair<sort_key, ftn_queue::iterator>> order;
    order.reserve(entries.size());
    for (auto it = entries.begin(); it != entries.end(); ++it) order.emplace_back(key_of(*it, remotes), it);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Relinking keeps every entry where it is in memory.
    for (auto& item : order) entries.splice(entries.end(), entries, item.second);
    // The old cursor may now have untaken entries before it, so the search starts again from the
    // front.
    queue.untaken_ = entries.begin();
}

queue_entry* queue_next(ftn_queue& queue) {
    for (; queue.untaken_ != queue.entries_.end(); ++queue.untaken_)
        if (!queue.untaken_->taken) {
            // The cursor moves past the entry before it is returned, so repeated calls do not walk
            // over the same taken entries again. The pointer stays valid for as long as the entry
            // is in the list.
            queue_entry& entry = *queue.untaken_++;
            entry.taken = true;
            return &entry;
        }
    return nullptr;
}

queue_totals queue_sizes(ftn_queue& queue) {
    queue_totals totals;
    for (queue_entry& entry : queue) {
        if (entry.kind == 'l') {
            // A size other than 0 is kept from an earlier call and the flow file is not read
            // again; one that came to 0 is measured anew each time.
            if (entry.size == 0)
                size_flow_file(entry, totals);
            else
                totals.files += entry.size;
        } else if (entry.kind == 's') {
            // This size came from the status file, so the file it names is not looked up.
            totals.files += entry.size;
        } else {
            file_info info;
            // A file that cannot be looked up keeps size 0, adds nothing to the totals and is
            // tried again on the next call.
            if (entry.size == 0 && file_status(entry.path, info) == 0) {
                entry.size = info.size;
                entry.time = static_cast<int32_t>(info.mtime);
            }
            (entry.kind == 'm' ? totals.netmail : totals.files) += entry.size;
        }
    }
    return totals;
}

int queue_count_requests(const ftn_queue& queue) {
    // Taken requests are counted along with those still waiting.
    return static_cast<int>(std::count_if(queue.begin(), queue.end(),
                                          [](const queue_entry& e) { return e.kind == 'r'; }));
}

void queue_free(ftn_queue& queue) { queue.clear(); }

}  // namespace vornd
