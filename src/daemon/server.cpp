// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon/server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "config/config_set.h"
#include "daemon/admission.h"
#include "daemon/refusal_log.h"
#include "daemon/status_listener.h"
#include "host/errors.h"
#include "host/notify.h"
#include "log/log.h"
#include "net/resolve.h"
#include "net/tls.h"
#include "net/transport.h"
#include "runtime/reload.h"
#include "runtime/shutdown.h"
#include "daemon/options.h"
#include "daemon/session_settings.h"
#include "runtime/threads.h"
#include "protocol/busy_answer.h"
#include "protocol/login_admission.h"
#include "protocol/session.h"
#include "runtime/admission_counters.h"
#include "runtime/admission_table.h"
#include "runtime/login_penalty.h"

namespace vornd {

namespace {

using steady_clock = std::chrono::steady_clock;

// The kernel cuts a larger backlog to net.core.somaxconn: thousands of callers can
// wait there while the sessions running hold the descriptors.
constexpr int listen_backlog = 65535;
constexpr int max_listen_sockets = 2;
// Session threads that no longer hold a slot (ended to make room, or ended and still
// closing) while the manager accepts: with more, callers wait in the backlog, so the
// threads stay within the slots plus these few however fast a crowd reconnects.
constexpr int max_threads_without_slot = 4;
constexpr int leaving_poll_ms = 5;
// While callers wait for descriptors, how often the manager looks for room.
constexpr int held_back_poll_ms = 50;

// The cycle ends: 0 to start again with a new configuration, -1 to end the manager.
constexpr int cycle_reload = 0;
constexpr int cycle_end = -1;

// A listening socket the manager cannot do without ends the process. The manager
// ends with it, so the exit routine is not left waiting for it.
template <typename... Args>
[[noreturn]] void servmgr_fatal(const char* format, Args... args)
{
    server_manager_marker = 0;
    if constexpr (sizeof...(Args) == 0)
        write_fatal("%s", format);  // a message without arguments is not a format
    else
        write_fatal(format, args...);
}

// Opens one listening socket for `ai` and adds it to the table. False when the
// system has no sockets of that family (a machine without IPv6); every other
// failure is fatal. Gives the socket in `opened_fd`.
bool open_listen_socket(const addrinfo& ai, int& opened_fd)
{
    const std::string where = socket_address_text(ai.ai_addr, ai.ai_addrlen);
    int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
    if (fd < 0) {
        if (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT) {
            write_log(5, "servmgr socket(): %s", system_error_text(errno));
            return false;
        }
        servmgr_fatal("servmgr socket(): %s", system_error_text(errno));
    }
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        write_log(1, "servmgr setsockopt (SO_REUSEADDR): %s", system_error_text(errno));
    // The IPv6 wildcard must leave IPv4 to the socket of its own family.
    if (ai.ai_family == AF_INET6 &&
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
        write_log(1, "servmgr setsockopt (IPV6_V6ONLY): %s", system_error_text(errno));
    if (::bind(fd, ai.ai_addr, ai.ai_addrlen) != 0)
        servmgr_fatal("servmgr bind() on %s: %s", where.c_str(), system_error_text(errno));
    if (::listen(fd, listen_backlog) != 0)
        servmgr_fatal("servmgr listen() on %s: %s", where.c_str(), system_error_text(errno));
    listen_socket_add(fd);
    opened_fd = fd;
    return true;
}

// Opens the listening sockets of one port (at most one per family); gives them.
std::vector<int> open_port_sockets(const std::string& host, const std::string& port, const char* kind)
{
    resolved_addresses addrs;
    if (const outcome lookup = resolve_tcp(host.empty() ? nullptr : host.c_str(), port.c_str(), true, AF_UNSPEC, addrs);
        !lookup)
        servmgr_fatal("servmgr getaddrinfo: %s (%d)", lookup.text().c_str(), lookup.code());
    std::vector<int> opened;
    for (const addrinfo& ai : addrs) {
        if (opened.size() >= max_listen_sockets) break;
        int fd = -1;
        if (open_listen_socket(ai, fd)) {
            opened.push_back(fd);
            write_log(2, "listening on %s%s", socket_address_text(ai.ai_addr, ai.ai_addrlen).c_str(), kind);
        }
    }
    if (opened.empty()) servmgr_fatal("servmgr: No listen socket open");
    return opened;
}

// Opens the plain and the TLS listening sockets; gives the TLS ones.
std::vector<int> open_listen_sockets(const config_set& cfg)
{
    open_port_sockets(cfg.bindaddr, cfg.iport, "");
    if (cfg.tls_iport.empty()) return {};
    const std::string& host = cfg.tls_listen_host.empty() ? cfg.bindaddr : cfg.tls_listen_host;
    std::vector<int> tls = open_port_sockets(host, cfg.tls_iport, " (TLS)");
    write_log(4, "servmgr: TLS sessions on port %s", cfg.tls_iport.c_str());
    return tls;
}

// Accept failures that come from a busy machine or a caller that gave up: the
// manager pauses (milliseconds) and keeps listening. 0 for any other failure.
int accept_pause_ms(int err)
{
    switch (err) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: return 1000;
    case ECONNABORTED: return 100;
    default: return 0;
    }
}

void log_incoming(const sockaddr_storage& peer, socklen_t len)
{
    std::string host, port;
    const outcome named = numeric_address_text(reinterpret_cast<const sockaddr*>(&peer), len, &host, &port);
    if (named) {
        write_log(3, "incoming from %s (%s)", host.c_str(), port.c_str());
    } else {
        write_log(2, "Error in getnameinfo(): %s (%d)", named.text().c_str(), named.code());
        write_log(3, "incoming from unknown");
    }
}

// The numeric address of the peer of `sock`, for a log line.
std::string peer_text(int sock)
{
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    std::string host = "unknown";
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
        (void)numeric_address_text(reinterpret_cast<const sockaddr*>(&peer), len, &host, nullptr);  // else "unknown"
    return host;
}

void lower_server_count()
{
    {
        lock_hold hold(counters_lock);
        --server_count;
    }
    thread_ended_event.signal();
}

// What the accept loop keeps between connections: the random numbers drawn for the
// sessions, the log of refusals and the bytes a caller refused for want of room reads.
struct accept_state {
    std::minstd_rand random;
    refusal_log refusals;
    const config_set* answer_config = nullptr;
    std::time_t answer_time = 0;
    std::string busy_bytes;
};

constexpr const char* rule_no_room = "no free session slot";
constexpr const char* rule_penalty = "too many failed logins";

// The opening messages and M_BSY "Too many servers", made afresh each second (they
// carry the time).
const std::string& busy_bytes(accept_state& st, const config_set& cfg)
{
    const std::time_t now = std::time(nullptr);
    if (st.answer_config != &cfg || st.answer_time != now || st.busy_bytes.empty()) {
        st.busy_bytes = busy_answer(cfg, "Too many servers");
        st.answer_config = &cfg;
        st.answer_time = now;
    }
    return st.busy_bytes;
}

std::string address_text(const sockaddr_storage& peer, socklen_t len)
{
    std::string host = "unknown";
    (void)numeric_address_text(reinterpret_cast<const sockaddr*>(&peer), len, &host, nullptr);  // else "unknown"
    return host;
}

// Closes a refused connection. On the plain port the caller first reads the opening
// messages and M_BSY, written without waiting; what it sent is read away, so that the
// close does not reset the connection under them.
void close_refused(int fd, const std::string* answer)
{
    if (answer) {
        ssize_t sent = ::send(fd, answer->data(), answer->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        (void)sent;
        char sink[512];
        while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }
    ::close(fd);
}

// The admission of one accepted connection: true when it has a slot (`ticket`);
// otherwise it is refused, counted, and closed.
bool admit(int fd, const sockaddr_storage& peer, socklen_t len, bool tls, const config_set& cfg,
           accept_state& st, std::shared_ptr<admission_ticket>& ticket)
{
    const peer_key key = peer_key_of(reinterpret_cast<const sockaddr*>(&peer), len);
    const auto now = admission_clock::now();
    admission_counters& counters = admission_counters_of_process();
    if (login_penalty_active(key, now)) {
        admission_count(counters.refused_penalty);
        st.refusals.refused(key, address_text(peer, len), rule_penalty, now);
        close_refused(fd, nullptr);
        return false;
    }
    admission_result slot =
        admission_take_slot(key, fd, cfg.maxservers, now, std::chrono::seconds(cfg.login_timeout));
    if (slot.verdict == admission_verdict::no_room) {
        admission_count(counters.refused_no_room);
        st.refusals.refused(key, address_text(peer, len), rule_no_room, now);
        close_refused(fd, tls ? nullptr : &busy_bytes(st, cfg));
        return false;
    }
    ticket = std::move(slot.ticket);
    ticket->address = address_text(peer, len);
    // A session ended to make room before its peer sent a byte was turned away as a
    // refused connection would have been: it is counted as one, and logs nothing itself.
    if (slot.evicted && !slot.evicted->peer_spoke.load())
        st.refusals.refused(slot.evicted->key, slot.evicted->address, rule_no_room, now);
    return true;
}

// Accepts one connection on `listener` and starts its session thread, a TLS session
// when `tls` is given, once the connection has a slot. -1 ends the cycle (an accept
// failure the manager cannot go on after), 0 otherwise.
int accept_one(int listener, const config_set& cfg, accept_state& st,
               std::shared_ptr<const tls_contexts> tls)
{
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        int err = errno;
        // Nothing waiting after all, or the socket was shut down for the exit.
        if (err == EINTR || err == EINVAL || err == EAGAIN || err == EWOULDBLOCK) return 0;
        if (int pause_ms = accept_pause_ms(err); pause_ms > 0) {
            if (!exit_flag) write_log(1, "servmgr accept(): %s", system_error_text(err));
            ::poll(nullptr, 0, pause_ms);
            return 0;
        }
        if (!exit_flag) write_log(1, "servmgr accept(): %s", system_error_text(err));
        return -1;
    }
    if (exit_flag) {
        ::close(fd);
        return 0;
    }
    std::shared_ptr<admission_ticket> ticket;
    if (!admit(fd, peer, len, tls != nullptr, cfg, st, ticket)) return 0;
    socket_set_add(fd);
    accept_random = static_cast<unsigned>(st.random());
    log_incoming(peer, len);
    int count;
    {
        lock_hold hold(counters_lock);
        count = ++server_count;
    }
    int id = tls ? branch([fd, tls, ticket] { serve_incoming_tls(fd, *tls, ticket); })
                 : branch([fd, ticket] { serve_incoming(fd, ticket); });
    if (id < 0) {
        admission_release(*ticket);
        socket_set_remove(fd);
        ::close(fd);
        lower_server_count();
        write_log(1, "servmgr branch(): cannot branch out");
        ::sleep(1);
        return 0;
    }
    write_log(5, "started server #%i, id=%i", count, id);
    return 0;
}

// A reload asked for by the hang-up signal. True when a new configuration is
// current, so the cycle ends and the sockets open again from its settings.
bool reload_on_request()
{
    notify_reloading();
    const bool reloaded = reload_config();
    if (!reloaded) notify_ready();  // still serving with the old configuration
    return reloaded;
}

// How long the next wait may last: until `deadline`, and short enough to keep the
// service manager's watchdog fed (half its interval).
int wait_slice_ms(steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (const auto watchdog = watchdog_interval(); watchdog.count() > 0)
        left = std::min(left, watchdog / 2);
    return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

// Accepts one connection on each listening socket of `fds` that poll found readable
// (the first entry is the reload wake-up, not a listener). False when the cycle must
// end.
bool accept_ready(const std::vector<pollfd>& fds, const config_set& cfg,
                  const std::vector<int>& tls_listeners, accept_state& st)
{
    for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        bool tls = std::find(tls_listeners.begin(), tls_listeners.end(), fds[i].fd) != tls_listeners.end();
        if (accept_one(fds[i].fd, cfg, st, tls ? cfg.tls : nullptr) < 0) return false;
        if (exit_flag) return false;
    }
    return true;
}

// Ends the cycle for a new configuration. Callers that arrived while it was read are
// served first, not dropped with the old sockets.
int end_cycle_for_reload(std::vector<pollfd>& fds, const config_set& cfg,
                         const std::vector<int>& tls_listeners, accept_state& st)
{
    for (pollfd& p : fds) p.revents = 0;
    if (::poll(fds.data() + 1, fds.size() - 1, 0) > 0 && !accept_ready(fds, cfg, tls_listeners, st))
        return cycle_end;
    listen_sockets_close();
    return cycle_reload;
}

// Incoming session threads running beyond the slots taken.
int threads_without_slot()
{
    const admission_occupancy slots = admission_occupancy_now();
    return server_count.load() - slots.waiting - slots.logged_in;
}

// True when the incoming session threads have reached `maxservers` and a few more that
// hold no slot: the callers then wait in the backlog until some end.
bool too_many_threads(const config_set& cfg)
{
    if (server_count.load() < cfg.maxservers + max_threads_without_slot) return false;
    return threads_without_slot() >= max_threads_without_slot;
}

// Waits for connections on the open listening sockets, at most `rescan-delay`
// seconds at a time; the configuration is checked only when a wait ends without one.
// A reload request ends any wait at once.
int wait_and_accept(const config_set& cfg, const std::vector<int>& tls_listeners,
                    accept_state& st, accept_gate& gate)
{
    const auto rescan = std::chrono::seconds(std::max(cfg.rescan_delay, 1));
    auto deadline = steady_clock::now() + rescan;
    std::vector<pollfd> fds;
    for (;;) {
        if (exit_flag) return cycle_end;
        notify_watchdog();
        const std::vector<int> listening = listen_sockets();
        if (listening.empty()) return cycle_end;  // taken by the exit routine
        fds.clear();
        fds.push_back(pollfd{reload_wakeup_fd(), POLLIN, 0});
        // Without room for another session, callers stay in the listen backlog; so they
        // do while sessions ended to make room still finish, which bounds the threads.
        const bool room = gate.admit(server_count + client_count, listening);
        const bool leaving = too_many_threads(cfg);
        const bool admitting = room && !leaving;
        if (admitting)
            for (int sock : listening) fds.push_back(pollfd{sock, POLLIN, 0});
        st.refusals.tick(admission_clock::now());
        tick_status_listener(admission_clock::now());
        const int slice = std::min({wait_slice_ms(deadline), wait_slice_ms(st.refusals.next_tick()),
                                    wait_slice_ms(status_listener_next_tick())});
        int rc = ::poll(fds.data(), fds.size(), admitting ? slice : std::min(slice, leaving ? leaving_poll_ms : held_back_poll_ms));
        const int err = errno;
        if (exit_flag) return cycle_end;
        if (rc < 0 && err != EINTR) {
            write_log(1, "servmgr select(): %s", system_error_text(err));
            return cycle_end;
        }
        if (take_reload_request()) {
            if (reload_on_request()) return end_cycle_for_reload(fds, cfg, tls_listeners, st);
            continue;
        }
        if (rc <= 0) {
            if (rc == 0 && steady_clock::now() < deadline) continue;  // a watchdog slice
            deadline = steady_clock::now() + rescan;
            if (check_config()) return end_cycle_for_reload(fds, cfg, tls_listeners, st);
            continue;
        }
        if (!accept_ready(fds, cfg, tls_listeners, st)) return cycle_end;
        deadline = steady_clock::now() + rescan;
    }
}

// The descriptors this cycle's sessions may use: measured afresh when no session
// runs, kept from the cycle before otherwise (the gate, with a hold-back in
// progress, outlives the cycle).
void prepare_gate(const config_set& cfg, accept_gate& gate)
{
    if (server_count + client_count == 0) gate.set_budget(measure_descriptor_budget());
    const descriptor_budget& budget = gate.budget();
    const long fit = sessions_that_fit(budget);
    if (budget.limit != LONG_MAX)
        write_log(fit < cfg.maxservers ? 2 : 4, "servmgr: descriptor limit %ld leaves room for %ld sessions at once",
                  budget.limit, fit);
}

int listen_cycle(const config_set& cfg, accept_state& st, accept_gate& gate)
{
    std::vector<int> tls_listeners = open_listen_sockets(cfg);
    prepare_gate(cfg, gate);
    notify_ready();
    return wait_and_accept(cfg, tls_listeners, st, gate);
}

}  // namespace

namespace {

// The settings of a session on a connection admitted with `ticket`.
session_settings incoming_settings(std::shared_ptr<admission_ticket> ticket)
{
    session_settings settings = current_session_settings();
    settings.admission = std::move(ticket);
    return settings;
}

// The seconds a TLS handshake may take: its own limit, and no longer than the login
// deadline leaves (at least one).
int handshake_seconds(const config_set& cfg, const admission_ticket& ticket)
{
    const auto left = std::chrono::ceil<std::chrono::seconds>(ticket.login_deadline - admission_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 1, handshake_timeout(cfg.timeout)));
}

// Frees the slot, then closes the socket.
void end_incoming(int sock, admission_ticket& ticket)
{
    write_log(5, "downing server...");
    admission_release(ticket);
    socket_set_remove(sock);
    ::close(sock);
}

}  // namespace

void serve_incoming(int sock, std::shared_ptr<admission_ticket> ticket)
{
    {
        ConfigRef cfg;
        if (cfg) run_session(sock, nullptr, nullptr, *cfg, incoming_settings(ticket));
        end_incoming(sock, *ticket);
    }
    lower_server_count();
}

void serve_incoming_tls(int sock, const tls_contexts& tls, std::shared_ptr<admission_ticket> ticket)
{
    {
        ConfigRef cfg;
        if (cfg) {
            // Taken now: a caller that gives up has no address any more.
            const std::string peer = peer_text(sock);
            std::unique_ptr<tls_connection> conn;
            outcome handshake = tls_accept(tls, sock, handshake_seconds(*cfg, *ticket), conn);
            if (handshake) {
                run_session(transport{sock, conn.get()}, nullptr, nullptr, *cfg, incoming_settings(ticket));
                conn->close_notify();
            } else if (!exit_flag && !admission_evicted(*ticket)) {
                write_log(1, "TLS handshake with %s failed: %s", peer.c_str(), handshake.text().c_str());
                if (admission_clock::now() >= ticket->login_deadline)
                    admission_count(admission_counters_of_process().login_deadline);
                count_failed_login(ticket->key, peer.c_str(), *cfg);
            }
        }
        tls_release_thread();
        end_incoming(sock, *ticket);
    }
    lower_server_count();
}

void servmgr()
{
    accept_state st;
    st.random.seed(static_cast<unsigned>(std::time(nullptr)));
    write_log(4, "servmgr started");
    accept_gate gate;
    while (!exit_flag) {
        ConfigRef cfg;
        if (!cfg || listen_cycle(*cfg, st, gate) != cycle_reload) break;
    }
    // What the exit routine has not taken is closed here.
    listen_sockets_close();
    write_log(4, "downing servmgr...");
    server_manager_marker = 0;
    thread_ended_event.signal();
}

}  // namespace vornd
