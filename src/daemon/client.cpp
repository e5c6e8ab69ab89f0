// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon/client.h"
#include "daemon/session_settings.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "config/config_set.h"
#include "config/nodes.h"
#include "host/errors.h"
#include "log/log.h"
#include "net/resolve.h"
#include "net/socket.h"
#include "net/tls.h"
#include "net/transport.h"
#include "net/tunnel.h"
#include "outbound/busy.h"
#include "outbound/scan.h"
#include "outbound/node_files.h"
#include "outbound/queue.h"
#include "daemon/options.h"
#include "daemon/outbound_watch.h"
#include "daemon/redial_gate.h"
#include "daemon/status_listener.h"
#include "runtime/reload.h"
#include "runtime/shutdown.h"
#include "runtime/threads.h"
#include "protocol/session.h"
#include "outbound/marks.h"

namespace vornd {

namespace {

constexpr std::size_t max_tunnel_setting = 260;

// A socket of an outgoing call, registered in the open-socket set for as long as it
// is held, so that the exit routine can wake whoever waits on it.
class call_socket {
public:
    call_socket() = default;
    explicit call_socket(int fd) : fd_(fd) { if (fd_ >= 0) socket_set_add(fd_); }
    ~call_socket() { reset(); }
    call_socket(call_socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    call_socket& operator=(call_socket&& other) noexcept {
        if (this != &other) { reset(); fd_ = other.fd_; other.fd_ = -1; }
        return *this;
    }
    call_socket(const call_socket&) = delete;
    call_socket& operator=(const call_socket&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ < 0) return;
        socket_set_remove(fd_);
        ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

std::string address_text(const ftn_address& addr) { return format_ftn_address(addr); }

// ---- the first hop of a tunnel

struct tunnel_hop {
    bool used = false;
    const char* kind = "";  // "proxy" or "socks"
    resolved_addresses addresses;
};

// Resolves the first hop of the tunnel, when the call uses one. False when the
// hop's server cannot be found (logged).
bool resolve_first_hop(const node_record& node, const config_set& cfg, tunnel_hop& hop)
{
    if (node.noproxy || (cfg.proxy.empty() && cfg.socks.empty())) return true;
    hop.used = true;
    const bool via_proxy = !cfg.proxy.empty();
    hop.kind = via_proxy ? "proxy" : "socks";
    const std::string setting = (via_proxy ? cfg.proxy : cfg.socks).substr(0, max_tunnel_setting);
    // The server part ends at the first "/"; the account after it may hold ":" too.
    const std::string server = setting.substr(0, setting.find('/'));
    const std::size_t colon = server.find(':');
    const std::string host = server.substr(0, colon);
    const std::string port = colon == std::string::npos ? (via_proxy ? "squid" : "socks")
                                                        : server.substr(colon + 1);
    const char* fallback = via_proxy ? "3128" : "1080";
    if (resolve_tcp(host.c_str(), port.c_str(), false, node.address_family, hop.addresses)) return true;
    write_log(2, "Port %s not found, try default %d", port.c_str(), via_proxy ? 3128 : 1080);
    if (resolve_tcp(host.c_str(), fallback, false, node.address_family, hop.addresses)) return true;
    write_log(1, "%s host %s not found", via_proxy ? "Proxy" : "Socks", host.c_str());
    return false;
}

// ---- one address

void log_attempt(const host_entry& entry, const tunnel_hop& hop, const std::string& host,
                 const std::string& port)
{
    if (hop.used && entry.default_port)
        write_log(4, "trying %s via %s %s:%s...", entry.host.c_str(), hop.kind, host.c_str(), port.c_str());
    else if (hop.used)
        write_log(4, "trying %s:%s via %s %s:%s...", entry.host.c_str(), entry.port.c_str(), hop.kind,
                  host.c_str(), port.c_str());
    else if (entry.default_port)
        write_log(4, "trying %s...", host.c_str());
    else
        write_log(4, "trying %s:%s...", host.c_str(), port.c_str());
}

// Binds the socket to `bindaddr` before the connect. False when `bindaddr` has no
// address of the family being called, so this address is to be skipped.
bool bind_local_address(int sock, int family, const config_set& cfg)
{
    if (cfg.bindaddr.empty()) return true;
    resolved_addresses local;
    const outcome lookup = resolve_tcp(cfg.bindaddr.c_str(), nullptr, false, family, local);
    if (!lookup && (lookup.code() == EAI_ADDRFAMILY || lookup.code() == EAI_NODATA)) return false;
    if (!lookup) {
        write_log(2, "bind -- getaddrinfo: %s (%d)", lookup.text().c_str(), lookup.code());
        return true;
    }
    const addrinfo* first = local.first();
    if (::bind(sock, first->ai_addr, first->ai_addrlen) != 0)
        write_log(4, "bind: %s", system_error_text(errno));
    return true;
}

enum class attempt { connected, failed, stop };

// Creates a socket for `ai` and connects it.
attempt connect_address(const addrinfo& ai, const node_record& node, const host_entry& entry,
                        const tunnel_hop& hop, const config_set& cfg, call_socket& out)
{
    int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC, ai.ai_protocol);
    if (fd < 0) {
        write_log(1, "socket: %s", system_error_text(errno));
        return attempt::failed;
    }
    call_socket sock(fd);
    if (exit_flag) return attempt::stop;
    std::string host, port;
    if (const outcome named = numeric_address_text(ai.ai_addr, ai.ai_addrlen, &host, &port); !named) {
        write_log(2, "Error in getnameinfo(): %s (%d)", named.text().c_str(), named.code());
        host = "invalid";
        port.clear();
    }
    log_attempt(entry, hop, host, port);
    if (!bind_local_address(sock.get(), ai.ai_family, cfg)) return attempt::failed;
    const outcome connected = connect_socket(sock.get(), ai.ai_addr, ai.ai_addrlen, cfg.connect_timeout);
    if (connected) {
        write_log(4, "connected");
        out = std::move(sock);
        return attempt::connected;
    }
    if (!exit_flag) {
        write_log(1, "connection to %s failed: %s", address_text(node.address).c_str(), connected.text().c_str());
        bad_try(node.address, connected.text(), cfg);
    }
    return attempt::failed;
}

// ---- TLS

// The TLS handshake of a call, with the check of the peer's certificate: against the
// node's pins when it has any, else against the trusted authorities and `host`. A
// failure is logged with what failed and counts as a failed try.
std::unique_ptr<tls_connection> start_tls_call(int sock, const node_record& node,
                                               const std::string& host, const config_set& cfg)
{
    std::unique_ptr<tls_connection> tls;
    const outcome handshake =
        cfg.tls ? tls_connect(*cfg.tls, sock, tls_peer_check{host, node_tls_pins(node)},
                              handshake_timeout(cfg.timeout), tls)
                : outcome::failure("TLS is not set up");
    if (handshake) return tls;
    if (exit_flag) return nullptr;
    write_log(1, "TLS call to %s failed: %s", address_text(node.address).c_str(), handshake.text().c_str());
    bad_try(node.address, "TLS: " + handshake.text(), cfg);
    return nullptr;
}

// ---- the call thread

void call_thread(const node_record* node, config_set* acquired)
{
    {
        ConfigRef cfg(acquired);
        if (bsy_add(node->address, 'c', *cfg) == 1) {
            if (call_node(*node, *cfg) != 1) note_failed_call(node->address);
            bsy_remove(node->address, 'c', *cfg);
        } else {
            write_log(4, "%s busy, skipping", address_text(node->address).c_str());
        }
    }
    {
        lock_hold hold(counters_lock);
        --client_count;
    }
    thread_ended_event.signal();
    if (current_options().poll_and_quit) client_wakeup_event.signal();
}

// Starts the call thread for `node`, which belongs to `cfg`.
void start_call(const node_record& node, const config_set& cfg)
{
    // The thread's reference must be to the configuration the node belongs to. After
    // a reload the node is left to the next step, which rescans the new configuration.
    config_set* ref = acquire_config();
    if (ref != &cfg) {
        release_config(ref);
        return;
    }
    int count;
    {
        lock_hold hold(counters_lock);
        count = ++client_count;
    }
    const node_record* target = &node;
    int id = branch([target, ref] { call_thread(target, ref); });
    if (id < 0) {
        release_config(ref);
        {
            lock_hold hold(counters_lock);
            --client_count;
        }
        thread_ended_event.signal();
        write_log(1, "cannot branch out");
        client_wakeup_event.wait(1);
        return;
    }
    write_log(5, "started client #%i, id=%i", count, id);
}

// ---- the manager

void scan_queue(const config_set& cfg, outbound_watch& watch)
{
    watch.take_change();  // what the watch saw so far, this scan sees too
    if (cfg.printq) write_log(-1, "scan\r");
    queue_clear_marks(cfg);
    scan_outbound(mark_mode, cfg);
    if (cfg.printq) {
        log_output_hold hold;
        print_queue(stdout, cfg);
        write_log(-1, "idle\r");
    }
    cfg.queue_scanned = true;
}

// The soonest a node passed over for its call delay in this scan may be called: the
// seconds from `redial_noted`. The client manager's thread alone uses them.
long redial_wait = 0;
std::time_t redial_noted = 0;

// A node that is due but whose last call failed less than `call-delay` ago is left
// for a later scan, which the manager's wait brings on time.
bool wait_for_redial(const node_record& node, const config_set& cfg)
{
    const long wait = seconds_until_redial(node.address, cfg.call_delay > 0 ? cfg.call_delay : 1);
    if (wait <= 0) return false;
    write_log(6, "%s: the last call failed less than %d seconds ago, next call in %ld", address_text(node.address).c_str(),
              cfg.call_delay, wait);
    const std::time_t now = std::time(nullptr);
    const long pending = redial_wait > 0 ? redial_wait - static_cast<long>(now - redial_noted) : 0;
    if (pending <= 0 || wait < pending) {
        redial_wait = wait;
        redial_noted = now;
    }
    return true;
}

// Nothing is due: waits out `rescan-delay`, or until the watch sees new mail; in
// poll-and-quit mode gives -1 once the queue is empty and no call runs. When this
// manager reloads configurations, a reload request ends the wait.
int wait_for_work(const config_set& cfg, bool poll_and_quit, bool reloads_here, outbound_watch& watch)
{
    long remaining = cfg.rescan_delay > 0 ? cfg.rescan_delay : 1;
    if (redial_wait > 0) {
        // A node waits for its call delay: the scan after it is not put off longer.
        const long left = redial_wait - static_cast<long>(std::time(nullptr) - redial_noted);
        remaining = std::max(1L, std::min(remaining, left));
        redial_wait = 0;
    }
    while (remaining > 0 && !exit_flag && !(reloads_here && reload_requested())) {
        if (poll_and_quit && client_count <= 0 && !next_node_to_call(cfg, false)) {
            write_log(4, "the queue is empty, quitting...");
            return -1;
        }
        std::time_t before = std::time(nullptr);
        client_wakeup_event.wait(static_cast<int>(remaining));
        if (watch.take_change()) {
            write_log(8, "new mail in the outbound, rescanning");
            break;
        }
        std::time_t after = std::time(nullptr);
        if (after > before) remaining -= static_cast<long>(after - before);
    }
    if (!poll_and_quit) cfg.queue_scanned = false;
    return 0;
}

int client_step(const config_set& cfg, bool poll_and_quit, bool reloads_here, outbound_watch& watch)
{
    if (!cfg.queue_scanned) scan_queue(cfg, watch);
    if (client_count >= cfg.maxclients) {
        client_wakeup_event.wait(cfg.call_delay > 0 ? cfg.call_delay : 1);
        return 0;
    }
    const node_record* node = next_node_to_call(cfg, true);
    if (!node) return wait_for_work(cfg, poll_and_quit, reloads_here, watch);
    if (wait_for_redial(*node, cfg)) return 0;
    if (bsy_test(node->address, 'b', cfg) == 0 || bsy_test(node->address, 'c', cfg) == 0) {
        write_log(4, "%s busy, skipping", address_text(node->address).c_str());
        return 0;
    }
    start_call(*node, cfg);
    return 0;
}

int client_marker_value()
{
    int marker = static_cast<int>(thread_number() & 0xFFFF);
    return marker != 0 ? marker : 1;
}

}  // namespace

int call_node(const node_record& node, const config_set& cfg)
{
    write_log(2, "call to %s", address_text(node.address).c_str());
    tunnel_hop hop;
    if (!resolve_first_hop(node, cfg, hop)) return 0;

    call_socket conn;
    std::string host_text;
    std::string tls_host;
    host_entry entry;
    const std::string hosts = node_hosts(node);
    const std::string& default_port = node.tls ? cfg.tls_oport : cfg.oport;
    for (int n = 1; !conn && next_host_entry(hosts, n, node.address, cfg, default_port, entry); ++n) {
        resolved_addresses direct;
        if (!hop.used && !resolve_tcp(entry.host.c_str(), entry.port.c_str(), false,
                                      node.address_family, direct)) {
            bad_try(node.address, "Cannot getaddrinfo", cfg);
            continue;
        }
        const resolved_addresses& addresses = hop.used ? hop.addresses : direct;
        for (const addrinfo& ai : addresses) {
            attempt result = connect_address(ai, node, entry, hop, cfg, conn);
            if (result == attempt::stop) return 0;
            if (result == attempt::connected) break;
        }
        if (!conn) continue;
        const std::string target = entry.host + ":" + entry.port;
        if (hop.used && open_tunnel(conn.get(), target, cfg, cfg.proxy, cfg.socks) != 0) {
            int err = errno;
            if (!exit_flag) bad_try(node.address, system_error_text(err), cfg);
            conn.reset();
            continue;
        }
        host_text = hop.used && !entry.default_port ? target : entry.host;
        tls_host = entry.host;
    }
    if (!conn) return 0;
    if (!node.tls) {
        return run_session(conn.get(), &node, host_text.c_str(), cfg, current_session_settings()) ? 1 : 0;
    }
    std::unique_ptr<tls_connection> tls = start_tls_call(conn.get(), node, tls_host, cfg);
    bool good = false;
    if (tls) {
        good = run_session(transport{conn.get(), tls.get()}, &node, host_text.c_str(), cfg,
                           current_session_settings());
        tls->close_notify();
    }
    tls.reset();
    tls_release_thread();
    return good ? 1 : 0;
}

void clientmgr(void*)
{
    client_manager_marker = client_marker_value();
    const run_options& opts = current_options();
    // The server manager checks the configuration whenever it runs.
    const bool check_here = !opts.server_only && !opts.poll_and_quit;
    {
        ConfigRef cfg;
        write_log(4, "clientmgr started");
        // Poll-and-quit scans the outbound once: there is nothing to watch for.
        outbound_watch watch;
        if (cfg && !opts.poll_and_quit) watch.start();
        while (cfg) {
            if (cfg.refresh() && !opts.poll_and_quit) watch.start();
            if (client_step(*cfg, opts.poll_and_quit, check_here, watch) < 0 || exit_flag) break;
            // Without a server manager, the status listener's minute ends here.
            if (check_here) tick_status_listener(std::chrono::steady_clock::now());
            if (!check_here) continue;
            if (take_reload_request()) reload_config();
            else check_config();
        }
        watch.stop();
        write_log(5, "downing clientmgr...");
    }
    client_manager_marker = 0;
    thread_ended_event.signal();
    if (!exit_flag) end_process(0);
}

}  // namespace vornd
