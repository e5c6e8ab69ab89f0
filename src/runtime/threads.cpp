// SPDX-License-Identifier: GPL-2.0-or-later
#include "runtime/threads.h"

#include <sys/socket.h>
#include <unistd.h>

#include <iterator>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>

#include "common/annotated_mutex.h"
#include "common/thread_number.h"
#include "host/errors.h"
#include "host/signals.h"
#include "log/log.h"
#include "runtime/shutdown.h"

namespace vornd {

namespace {

// Instrumented code needs more stack than the daemon's own frames do.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t thread_stack_size = 1024 * 1024;
#else
constexpr std::size_t thread_stack_size = 256 * 1024;
#endif

struct thread_start {
    std::function<void()> body;
    unsigned long number;
};

void* run_thread(void* arg) {
    std::unique_ptr<thread_start> start(static_cast<thread_start*>(arg));
    adopt_thread_number(start->number);
    start->body();
    return nullptr;
}

// The socket set and the listening-socket table. counters_lock orders their changes
// with the counters; this leaf mutex keeps the tables whole even if the process locks
// are closed. The session sockets keep the order they came in and are found by number,
// so that a session's add and remove cost the same however many sessions run.
struct socket_tables {
    annotated_mutex mutex;
    std::list<int> sessions GUARDED_BY(mutex);
    std::unordered_map<int, std::list<int>::iterator> session_at GUARDED_BY(mutex);
    std::vector<int> listening GUARDED_BY(mutex);
};

socket_tables& tables() {
    static auto* t = new socket_tables;  // never destroyed: threads may outlive exit
    return *t;
}

// Holds counters_lock, then the tables' mutex, for a scope; lets go in the other order.
class SCOPED_CAPABILITY tables_hold {
public:
    explicit tables_hold(socket_tables& t) ACQUIRE(t.mutex) NO_THREAD_SAFETY_ANALYSIS
        : counters_(counters_lock), tables_(t) { tables_.mutex.lock(); }
    ~tables_hold() RELEASE() NO_THREAD_SAFETY_ANALYSIS { tables_.mutex.unlock(); }
    tables_hold(const tables_hold&) = delete;
    tables_hold& operator=(const tables_hold&) = delete;

private:
    lock_hold counters_;
    socket_tables& tables_;
};

}  // namespace

std::atomic<int> server_count{0};
std::atomic<int> client_count{0};

void create_process_locks() {
    set_process_end(end_process);
    address_text_lock.create();
    resolver_lock.create();
    history_log_lock.create();
    counters_lock.create();
    config_lock.create();
    thread_ended_event.create();
    client_wakeup_event.create();
    node_table_lock.create();
}

// ---- threads

int branch(std::function<void()> body) {
    std::unique_ptr<thread_start> start;
    try {
        start.reset(new thread_start{std::move(body), reserve_thread_number()});
    } catch (const std::bad_alloc&) {
        write_log(1, "malloc failed");
        return -1;
    }
    const int number = static_cast<int>(start->number & 0x7fffffff);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, thread_stack_size);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc;
    {
        // The new thread starts with the break signals blocked: only the signal
        // thread takes them.
        break_signals_blocked blocked;
        pthread_t thread;
        rc = pthread_create(&thread, &attr, run_thread, start.get());
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        write_log(1, "_beginthread: %s", system_error_text(rc));
        return -1;
    }
    start.release();  // the thread owns it now
    return number;
}

int branch(void (*fn)(void* arg), const void* arg, std::size_t size) {
    if (size == 0) return branch([fn] { fn(nullptr); });
    std::vector<unsigned char> block;
    try {
        const auto* bytes = static_cast<const unsigned char*>(arg);
        block.assign(bytes, bytes + size);
    } catch (const std::bad_alloc&) {
        write_log(1, "malloc failed");
        return -1;
    }
    return branch([fn, block = std::move(block)]() mutable { fn(block.data()); });
}

// ---- sockets

void socket_set_add(int sock) {
    socket_tables& t = tables();
    tables_hold hold(t);
    if (t.session_at.contains(sock)) return;
    t.sessions.push_back(sock);
    t.session_at.emplace(sock, std::prev(t.sessions.end()));
}

void socket_set_remove(int sock) {
    socket_tables& t = tables();
    tables_hold hold(t);
    auto it = t.session_at.find(sock);
    if (it == t.session_at.end()) return;
    t.sessions.erase(it->second);
    t.session_at.erase(it);
}

std::vector<int> socket_set_members() {
    socket_tables& t = tables();
    tables_hold hold(t);
    return std::vector<int>(t.sessions.begin(), t.sessions.end());
}

void socket_set_shut_down_all() {
    // Under the lock, so that no owner closes a socket (and lets its number be
    // reused) while it is being shut down.
    socket_tables& t = tables();
    tables_hold hold(t);
    for (int sock : t.sessions) ::shutdown(sock, SHUT_RDWR);
}

void listen_socket_add(int sock) {
    socket_tables& t = tables();
    tables_hold hold(t);
    t.listening.push_back(sock);
}

std::vector<int> listen_sockets() {
    socket_tables& t = tables();
    tables_hold hold(t);
    return t.listening;
}

void listen_sockets_close() {
    for (int sock : listen_sockets_take()) ::close(sock);
}

std::vector<int> listen_sockets_take() {
    socket_tables& t = tables();
    tables_hold hold(t);
    return std::exchange(t.listening, {});
}

}  // namespace vornd
