// SPDX-License-Identifier: GPL-2.0-or-later
// Threads and the process-wide objects they share: `branch`, which starts every
// thread; the creation of the process locks and events (runtime/process_locks.h); the
// session counters; the set of open session sockets and the table of listening sockets
// that shutdown closes.
#pragma once
#include <atomic>
#include <cstddef>
#include <functional>
#include <vector>

#include "common/thread_number.h"
#include "runtime/process_locks.h"

namespace vornd {

// Creates, in this order, the address-text, resolver, history-log, counters and
// configuration locks, both events and the node-table lock. The busy-flag lock is
// created on its own after the sockets layer starts. From then on a fatal log message
// ends the process through end_process.
void create_process_locks();

// Running incoming and outgoing sessions; changed under counters_lock.
extern std::atomic<int> server_count;
extern std::atomic<int> client_count;

// Starts a detached thread with a 256 KiB stack that runs `body`, which owns
// everything it captured. Gives the new thread's number (0 or above), or a negative
// value after logging "_beginthread: %s" at level 1.
int branch(std::function<void()> body);
// Starts a thread that runs fn with its own copy of the `size`-byte argument block
// (fn gets null when size is 0). The copy is released when fn returns. An argument
// block that cannot be allocated logs "malloc failed" at level 1 and gives -1.
int branch(void (*fn)(void* arg), const void* arg, std::size_t size);

// The set of open session sockets. A socket is added when its connection is accepted
// or made, and removed by its owner before it closes it; adding one that is present
// changes nothing. Both run under counters_lock.
void socket_set_add(int sock);
void socket_set_remove(int sock);
std::vector<int> socket_set_members();
// Shuts every member down in both directions, which wakes the thread that waits on
// it; the owners then remove and close their sockets.
void socket_set_shut_down_all();

// The server manager's listening sockets. The table owns them: the manager adds each
// socket it opens and waits on listen_sockets(); it closes them (for a reload or when
// it ends) with listen_sockets_close(). Shutdown takes them all with
// listen_sockets_take(), which empties the table.
void listen_socket_add(int sock);
std::vector<int> listen_sockets();
void listen_sockets_close();
std::vector<int> listen_sockets_take();

}  // namespace vornd
