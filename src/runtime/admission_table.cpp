// SPDX-License-Identifier: GPL-2.0-or-later
#include "runtime/admission_table.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>

#include "common/annotated_mutex.h"
#include "runtime/admission_counters.h"

namespace vornd {

namespace {

using ticket_ptr = std::shared_ptr<admission_ticket>;

// The state behind all the functions below. waiting_total equals the summed lengths of the lists,
// and waiting_total plus logged_in_total is the number of slots taken. Evicted sessions move to
// leaving, which takes no slot. A ticket's phase changes under the same mutex as the counts, so
// the two stay in step.
struct slot_table {
    annotated_mutex mutex;
    // Waiting sessions by address, oldest first. Every address here holds at least one,
    // so there are never more addresses than slots.
    std::map<peer_key, std::deque<ticket_ptr>> waiting GUARDED_BY(mutex);
    int waiting_total GUARDED_BY(mutex) = 0;
    int logged_in_total GUARDED_BY(mutex) = 0;
    int leaving GUARDED_BY(mutex) = 0;
};

slot_table& table()
{
    static slot_table* t = new slot_table;  // never destroyed: threads may outlive main
    return *t;
}

int waiting_of(const slot_table& t, const peer_key& key) REQUIRES(t.mutex)
{
    // Uses find because operator[] would insert an empty list for an unknown address, and
    // crowded_address calls front() on every list it compares.
    auto it = t.waiting.find(key);
    return it == t.waiting.end() ? 0 : static_cast<int>(it->second.size());
}

// Takes `ticket` out of its address's waiting list.
void forget_waiting(slot_table& t, const admission_ticket& ticket) REQUIRES(t.mutex)
{
    auto it = t.waiting.find(ticket.key);
    if (it == t.waiting.end()) return;
    std::deque<ticket_ptr>& list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const ticket_ptr& p) { return p.get() == &ticket; }),
               list.end());
    if (list.empty()) t.waiting.erase(it);
    // Callers come here only with a ticket in the waiting phase, so this decrement matches the one
    // entry removed.
    --t.waiting_total;
}

// The address with the most waiting sessions; of equals, the one whose oldest waits
// longest. None when nobody waits.
std::map<peer_key, std::deque<ticket_ptr>>::iterator crowded_address(slot_table& t)
    REQUIRES(t.mutex)
{
    auto best = t.waiting.end();
    for (auto it = t.waiting.begin(); it != t.waiting.end(); ++it) {
        // New tickets go to the back, so front() is the oldest. With lists of 3, 5 and 5, the
        // first 5 replaces the 3, and the second 5 wins only if its front was accepted earlier.
        if (best == t.waiting.end() || it->second.size() > best->second.size() ||
            (it->second.size() == best->second.size() &&
             it->second.front()->accepted < best->second.front()->accepted))
            best = it;
    }
    return best;
}

// Ends the oldest waiting session of `at` to free its slot; gives its ticket.
ticket_ptr evict_oldest(slot_table& t, std::map<peer_key, std::deque<ticket_ptr>>::iterator at)
    REQUIRES(t.mutex)
{
    ticket_ptr victim = at->second.front();
    at->second.pop_front();
    if (at->second.empty()) t.waiting.erase(at);
    --t.waiting_total;
    // The slot is free at once although the victim's thread still runs; admission_release lowers
    // leaving when that thread finishes.
    ++t.leaving;
    // Set before the shutdown and under the mutex, so a session woken by its closed connection
    // finds the evicted phase when it asks admission_evicted.
    victim->state = admission_ticket::phase::evicted;
    ::shutdown(victim->fd, SHUT_RDWR);
    admission_count(admission_counters_of_process().evicted);
    return victim;
}

}  // namespace

peer_key peer_key_of(const sockaddr* addr, socklen_t len)
{
    peer_key key;
    if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
        // Builds the IPv4-mapped form, so a peer gets the same key whether it arrives over IPv4 or
        // as a mapped address through the branch below.
        key.bytes[10] = key.bytes[11] = 0xFF;
        std::memcpy(key.bytes.data() + 12, &in->sin_addr, 4);
    } else if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
        std::memcpy(key.bytes.data(), &in6->sin6_addr, 16);
        // Mapped addresses differ only in their last four bytes; clearing the lower half for them
        // too would count all IPv4 peers as one.
        if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
            std::fill(key.bytes.begin() + 8, key.bytes.end(), 0);
    }
    return key;
}

admission_result admission_take_slot(const peer_key& key, int fd, int slots,
                                      admission_clock::time_point now,
                                      admission_clock::duration login_timeout)
{
    slot_table& t = table();
    // One hold covers both the decision and the booking, so two callers cannot take the same free
    // slot.
    mutex_hold hold(t.mutex);
    admission_result result;
    const int taken = t.waiting_total + t.logged_in_total;
    if (taken < slots) {
        result.verdict = admission_verdict::admitted;
    } else {
        auto crowded = crowded_address(t);
        // Equality refuses: 3 waiting against the newcomer's 2 evicts, 3 against 3 does not. When
        // the newcomer's own address is the most crowded it is compared with itself, so an address
        // cannot push out its own sessions. The result still holds its initial no_room verdict
        // here.
        if (crowded == t.waiting.end() || static_cast<int>(crowded->second.size()) <= waiting_of(t, key))
            return result;
        result.evicted = evict_oldest(t, crowded);
        result.verdict = admission_verdict::admitted_evicting;
    }
    auto ticket = std::make_shared<admission_ticket>();
    // Compares taken / slots with 3/4 in whole numbers: of 10 slots, 7 taken gives 28 against 30
    // and is false, 8 gives 32 and is true. The count dates from before any eviction.
    ticket->admitted_crowded = 4 * taken >= 3 * slots;
    ticket->key = key;
    ticket->fd = fd;
    ticket->accepted = now;
    ticket->login_deadline = now + login_timeout;
    t.waiting[key].push_back(ticket);
    ++t.waiting_total;
    result.ticket = std::move(ticket);
    return result;
}

bool admission_logged_in(admission_ticket& ticket)
{
    slot_table& t = table();
    mutex_hold hold(t.mutex);
    // An eviction may have come first; its slot is already given away, so counting this session as
    // logged in would take a second one.
    if (ticket.state != admission_ticket::phase::waiting) return false;
    forget_waiting(t, ticket);
    ++t.logged_in_total;
    ticket.state = admission_ticket::phase::logged_in;
    return true;
}

bool admission_evicted(const admission_ticket& ticket)
{
    slot_table& t = table();
    mutex_hold hold(t.mutex);
    return ticket.state == admission_ticket::phase::evicted;
}

void admission_release(admission_ticket& ticket)
{
    slot_table& t = table();
    mutex_hold hold(t.mutex);
    // The phase tells which count still includes this ticket. A repeated release finds ended and
    // returns without lowering anything twice.
    switch (ticket.state) {
    case admission_ticket::phase::waiting: forget_waiting(t, ticket); break;
    case admission_ticket::phase::logged_in: --t.logged_in_total; break;
    case admission_ticket::phase::evicted: --t.leaving; break;
    case admission_ticket::phase::ended: return;
    }
    ticket.state = admission_ticket::phase::ended;
}

int admission_sessions_leaving()
{
    slot_table& t = table();
    mutex_hold hold(t.mutex);
    return t.leaving;
}

admission_occupancy admission_occupancy_now()
{
    slot_table& t = table();
    mutex_hold hold(t.mutex);
    // All four figures come from one hold, so they agree with each other. The map size is the
    // number of waiting addresses because emptied lists are erased.
    return {t.waiting_total, t.logged_in_total, t.leaving, static_cast<int>(t.waiting.size())};
}

}  // namespace vornd
