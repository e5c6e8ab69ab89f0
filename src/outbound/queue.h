// SPDX-License-Identifier: GPL-2.0-or-later
// The outbound queue. In queue mode a session collects queue_entry records for the
// remote's addresses, orders them and takes them one by one; in mark mode (a null
// queue) every found item only raises the flavour marks of its node, and the most
// urgent node is then chosen for a call.
#pragma once
#include <cstdint>
#include <cstdio>
#include <list>
#include <span>
#include <string>

#include "common/address.h"
#include "common/flavour.h"

namespace vornd {

struct config_set;
struct node_record;

// One item to send.
struct queue_entry {
    ftn_address address;  // may be "no address": empty domain, every number -1
    char flavour = 0;     // the flavour letter as found
    char action = 0;      // 'd' delete once sent, 's' after a good session,
                          // 'a' at the end of the session, 0 leave it
    char kind = 0;        // 'm' netmail, 'l' flow file, 'r' request, 's' status, 0 file
    std::string path;     // at most 259 characters; for kind 's' the file it names
    uint64_t size = 0;    // 0 until known
    int32_t time = 0;     // modification time, 0 until known
    bool taken = false;   // the session has taken it for sending
};

// A session's queue, head first. Entries keep their place in memory when the queue
// is sorted or grows, so a session may hold a pointer to one until queue_free. The
// queue remembers how far the entries are all taken, so that taking the next one does
// not walk again over those already taken.
class ftn_queue {
public:
    using entries = std::list<queue_entry>;
    using iterator = entries::iterator;
    using const_iterator = entries::const_iterator;

    ftn_queue() = default;
    ftn_queue(const ftn_queue& other) : entries_(other.entries_) {}
    ftn_queue(ftn_queue&& other) noexcept : entries_(std::move(other.entries_)) { other.clear(); }
    ftn_queue& operator=(const ftn_queue& other);
    ftn_queue& operator=(ftn_queue&& other) noexcept;

    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    queue_entry& front() { return entries_.front(); }
    queue_entry& back() { return entries_.back(); }
    const queue_entry& front() const { return entries_.front(); }
    const queue_entry& back() const { return entries_.back(); }

    void push_front(queue_entry entry);
    void push_back(queue_entry entry);
    void clear();
    template <typename Predicate>
    void remove_if(Predicate drop) {
        entries_.remove_if(drop);
        untaken_ = entries_.begin();
    }

private:
    friend void queue_sort(ftn_queue&, std::span<const ftn_address>, const config_set&);
    friend queue_entry* queue_next(ftn_queue&);

    entries entries_;
    iterator untaken_ = entries_.begin();  // every entry before it is taken
};

// The target of a scan that only marks nodes.
inline constexpr ftn_queue* mark_mode = nullptr;

// Adds a found item: in queue mode a new entry at the head (status files are read
// for the file they name); in mark mode the node's mail or files flavour is raised,
// and the item is passed on to the members of any share of its address.
void queue_add_file(ftn_queue* target, const std::string& path, const ftn_address& addr,
                    char flavour, char action, char kind, const config_set& cfg);

// Adds an entry as queue_add_file does in queue mode, but at the tail.
void queue_append(ftn_queue& queue, const std::string& path, const ftn_address& addr,
                  char flavour, char action, char kind, const config_set& cfg);

// Orders the queue: taken entries first, then entries without an address, then by the
// position of the address among the session's accepted `remotes`, then by kind
// (status, request, netmail, flow file, plain file). Stable; flavours do not count.
void queue_sort(ftn_queue& queue, std::span<const ftn_address> remotes,
                const config_set& cfg);

// The first entry not yet taken, now marked taken; nullptr when none is left.
queue_entry* queue_next(ftn_queue& queue);

struct queue_totals {
    uint64_t netmail = 0;  // bytes of netmail packets
    uint64_t files = 0;    // bytes of everything else, files listed in flow files included
};
// Sums the queue, filling in the sizes and times of entries not yet known.
queue_totals queue_sizes(ftn_queue& queue);

// Number of file requests in the queue.
int queue_count_requests(const ftn_queue& queue);

void queue_free(ftn_queue& queue);

}  // namespace vornd
