// SPDX-License-Identifier: GPL-2.0-or-later
// The slots of incoming sessions, shared by those still before their login and those
// logged in, and the sessions waiting for their login by the address they came from.
// The server manager takes a slot for each connection before it starts a session; a
// connection that finds every slot taken may have the slot of the oldest waiting
// session of the address that holds the most waiting sessions, when that address holds
// more of them than the newcomer's. That session's socket is shut down, which ends it;
// a logged-in session is never ended to make room.
//
// Threads: one process-wide table behind its own mutex. The manager takes slots; each
// session thread reports its login and its end for its own ticket. A socket is shut
// down only while its ticket is waiting, and a session releases its ticket before it
// closes the socket, so a shut-down never meets a descriptor reused for another file.
#pragma once
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace vornd {

using admission_clock = std::chrono::steady_clock;

// The address a connection is counted under: an IPv4 address (also one mapped into
// IPv6), or the first 64 bits of an IPv6 address, the network one site is given.
struct peer_key {
    std::array<unsigned char, 16> bytes{};
    friend auto operator<=>(const peer_key&, const peer_key&) = default;
};

peer_key peer_key_of(const sockaddr* addr, socklen_t len);

// One incoming session's place, from its accept to its end.
struct admission_ticket {
    peer_key key;
    int fd = -1;
    admission_clock::time_point accepted;
    admission_clock::time_point login_deadline;  // the login must be complete by then
    enum class phase { waiting, logged_in, evicted, ended } state = phase::waiting;
    // The address as the log names it; set by the server manager, which alone reads it.
    std::string address;
    // Admitted while three quarters of the slots or more were taken, so that it may
    // well be ended to make room; set before the session starts.
    bool admitted_crowded = false;
    // Some byte came from the peer: set by the session's thread.
    std::atomic<bool> peer_spoke{false};
};

enum class admission_verdict {
    admitted,          // a slot was free
    admitted_evicting, // the slot of another address's waiting session was taken
    no_room,           // every slot is taken and no address holds more waiting sessions
};

struct admission_result {
    admission_verdict verdict = admission_verdict::no_room;
    std::shared_ptr<admission_ticket> ticket;  // set when admitted
    std::shared_ptr<admission_ticket> evicted; // with admitted_evicting: the session ended
};

// Decides for a connection accepted on `fd` from `key`, with `slots` sessions allowed
// at once (`maxservers`). An admitted connection holds a waiting slot until its login
// or its end.
admission_result admission_take_slot(const peer_key& key, int fd, int slots,
                                      admission_clock::time_point now,
                                      admission_clock::duration login_timeout);

// The session's login is complete: its slot counts as logged in from now on. False
// when the session was ended to make room first (its socket is shut down).
bool admission_logged_in(admission_ticket& ticket);
// Whether the session was ended to make room.
bool admission_evicted(const admission_ticket& ticket);
// The session ends: its slot is free again. Called before its socket is closed.
void admission_release(admission_ticket& ticket);

// Sessions ended to make room whose threads have not yet finished: they still count
// in server_count but hold no slot.
int admission_sessions_leaving();

struct admission_occupancy {
    int waiting = 0;    // sessions before their login
    int logged_in = 0;
    int leaving = 0;
    int addresses = 0;  // addresses with waiting sessions
};
admission_occupancy admission_occupancy_now();

}  // namespace vornd
