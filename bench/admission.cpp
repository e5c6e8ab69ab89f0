// SPDX-License-Identifier: GPL-2.0-or-later
// The daemon under a flood of strangers, and what it costs the honest callers.
//
// 1. On the plain port, then on the TLS port: connections from 100 loopback addresses
//    (127.0.3.1 to 127.0.3.100, a source address per 100 connections), 10,000 in all
//    or as many as the descriptor limits allow, held open for 30 s: each one the
//    daemon closes is opened again at once. Meanwhile a caller from 127.0.0.1 logs in
//    and ends its batch 100 times. Printed: the caller's successes and worst time,
//    the daemon's peak threads, its RSS and log growth, beside their marks.
// 2. The daemon's CPU per connection refused at the accept (plain port: it writes the
//    opening and M_BSY; TLS port: it closes at once), from /proc, against a plain
//    accept+close loop of this process measured with getrusage, in the same run.
// 3. Honest load: the load benchmark's 1,000 callers (one address, maxservers above
//    1,000) against this build and against the daemon named by $VORND_BASELINE_BINARY
//    (the previous commit's), in turn, the better of two runs each.
//
// Arguments: [connections] [seconds]; default 10000 30.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/tls.h"
#include "net/transport.h"
#include "support/load_plan.h"
#include "support/process_room.h"
#include "support/tls_certs.h"
#include "support/two_daemons.h"
#include "support/vornp_client.h"

namespace {

using namespace vornd;
using namespace vornd::e2e;

constexpr int addresses = 100;
constexpr int maxservers = 100;
constexpr const char* caller = "2:5020/9@fidonet";

const char* mark(bool met)
{
    return met ? "" : " ABOVE MARK";
}

long file_size(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

int connect_from(const std::string& source, int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string source_of(int i)
{
    return "127.0.3." + std::to_string(i % addresses + 1);
}

// The strangers: `count` connections, each opened again as soon as the daemon closes
// it, until stopped. Whatever the daemon sends is read and dropped.
class flood {
public:
    flood(int port, int count) : port_(port) {
        for (int i = 0; i < count; ++i) {
            int fd = connect_from(source_of(i), port);
            if (fd < 0) break;
            fds_.push_back(fd);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~flood() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_) ::close(fd);
    }
    int held() const { return static_cast<int>(fds_.size()); }
    long reconnects() const { return reconnects_; }

private:
    void run() {
        std::vector<pollfd> p(fds_.size());
        char buf[4096];
        while (!stop_) {
            for (size_t i = 0; i < fds_.size(); ++i) p[i] = {fds_[i], POLLIN, 0};
            if (::poll(p.data(), p.size(), 100) <= 0) continue;
            for (size_t i = 0; i < fds_.size(); ++i) {
                if (!p[i].revents) continue;
                ssize_t n = ::recv(fds_[i], buf, sizeof buf, 0);
                if (n > 0 || (n < 0 && errno == EAGAIN)) continue;
                ::close(fds_[i]);
                int fd = connect_from(source_of(static_cast<int>(i)), port_);
                fds_[i] = fd >= 0 ? fd : connect_from(source_of(static_cast<int>(i)), port_);
                ++reconnects_;
            }
        }
    }
    int port_;
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<long> reconnects_{0};
    std::thread thread_;
};

// One honest session over `t`: opening, address, no password, M_OK, then both M_EOBs.
bool honest_session(transport t)
{
    std::string out = message_frame(M_NUL, "SYS honest") + message_frame(M_ADR, caller) + message_frame(M_PWD, "-") +
                      message_frame(M_EOB, "");
    for (size_t sent = 0; sent < out.size();) {
        bool r = false, w = false;
        if (transport_wait(t, false, true, 10000, r, w) <= 0) return false;
        ssize_t n = transport_send(t, out.data() + sent, out.size() - sent);
        if (n > 0) sent += static_cast<size_t>(n);
        else if (errno != EAGAIN) return false;
    }
    std::string in;
    bool ok = false;
    for (;;) {
        while (in.size() >= 2) {
            size_t len = ((static_cast<unsigned char>(in[0]) & 0x7F) << 8) | static_cast<unsigned char>(in[1]);
            if (in.size() < 2 + len) break;
            const bool command = static_cast<unsigned char>(in[0]) & 0x80;
            const int type = len > 0 ? static_cast<unsigned char>(in[2]) : -1;
            in.erase(0, 2 + len);
            if (command && type == M_OK) ok = true;
            if (command && (type == M_BSY || type == M_ERR)) return false;
            if (command && type == M_EOB) return ok;
        }
        bool r = false, w = false;
        if (transport_wait(t, true, false, 10000, r, w) <= 0) return false;
        char buf[4096];
        ssize_t n = transport_recv(t, buf, sizeof buf);
        if (n == 0) return false;
        if (n > 0) in.append(buf, static_cast<size_t>(n));
        else if (errno != EAGAIN) return false;
    }
}

struct caller_figures {
    int served = 0;
    double worst = 0;
};

// 100 sessions of the caller from 127.0.0.1, spread over `seconds`.
caller_figures honest_calls(int port, const tls_contexts* tls, int seconds)
{
    caller_figures f;
    const auto pause = std::chrono::milliseconds(seconds * 1000 / 100);
    for (int i = 0; i < 100; ++i) {
        const auto start = steady::now();
        bool ok = false;
        raw_peer tcp;
        if (tcp.connect_from("127.0.0.1", port)) {
            if (tls) {
                std::unique_ptr<tls_connection> conn;
                ok = tls_connect(*tls, tcp.fd(), tls_peer_check{"127.0.0.1", {}}, 10, conn) &&
                     honest_session(transport{tcp.fd(), conn.get()});
            } else {
                ok = honest_session(plain_transport(tcp.fd()));
            }
        }
        const double took = std::chrono::duration<double>(steady::now() - start).count();
        f.served += ok;
        f.worst = std::max(f.worst, took);
        std::this_thread::sleep_for(pause);
    }
    return f;
}

void run_flood(const char* port_name, int connections, int seconds, const test::test_certificates& certs)
{
    const bool tls = std::string(port_name) == "TLS";
    node daemon("2:5020/1@fidonet", "Guard");
    const int tls_port = free_port();
    std::string extra = "maxservers " + std::to_string(maxservers) + "\nloglevel 2\ntimeout 300\n";
    if (tls)
        extra += "tls-iport 127.0.0.1:" + std::to_string(tls_port) + "\ntls-certificate " +
                 certs.localhost().certificate + "\ntls-key " + certs.localhost().key + "\n";
    daemon.add_extra(extra);
    if (!daemon.start_listening({"-s"}) ||
        (tls && !wait_until([&] { return port_listening(tls_port, daemon.pid()); }, 10s))) {
        std::printf("%s port: the daemon did not start\n", port_name);
        return;
    }
    const int port = tls ? tls_port : daemon.port();
    const proc_figures idle = process_figures(daemon.pid());
    const long log_before = file_size(daemon.log_path());

    std::atomic<bool> sampling{true};
    std::atomic<int> peak_threads{idle.threads};
    std::thread sampler([&] {
        while (sampling) {
            peak_threads = std::max(peak_threads.load(), process_figures(daemon.pid()).threads);
            std::this_thread::sleep_for(50ms);
        }
    });
    std::shared_ptr<const tls_contexts> contexts;
    if (tls) (void)make_tls_contexts("", "", certs.ca(), contexts);
    caller_figures calls;
    int held = 0;
    long reconnects = 0;
    {
        flood strangers(port, connections);
        held = strangers.held();
        calls = honest_calls(port, contexts.get(), seconds);
        reconnects = strangers.reconnects();
    }
    tls_release_thread();
    sampling = false;
    sampler.join();
    const proc_figures after = process_figures(daemon.pid());
    const long log_growth = file_size(daemon.log_path()) - log_before;
    const long rss_growth = after.peak_kib - idle.rss_kib;

    std::printf("%s port: %d connections from %d addresses held %d s (%ld reopened after the daemon closed them)\n",
                port_name, held, addresses, seconds, reconnects);
    std::printf("%s port: caller from another address served %d of 100 (mark 100)%s, worst %.3f s (mark 1.000 at most)%s\n",
                port_name, calls.served, mark(calls.served == 100), calls.worst, mark(calls.worst <= 1.0));
    std::printf("%s port: daemon threads at most %d, %d at idle (mark %d at most: maxservers + 10)%s\n", port_name,
                peak_threads.load(), idle.threads, maxservers + 10, mark(peak_threads <= maxservers + 10));
    std::printf("%s port: daemon RSS growth %ld KiB (idle %ld KiB, peak %ld KiB; mark 65536 KiB at most)%s\n",
                port_name, rss_growth, idle.rss_kib, after.peak_kib, mark(rss_growth <= 65536));
    std::printf("%s port: log growth %ld bytes at loglevel 2 (mark 65536 at most)%s\n", port_name, log_growth,
                mark(log_growth <= 65536));
    std::fflush(stdout);
    daemon.stop(SIGTERM);
}

// A plain accept+close loop in a thread of this process: its CPU per connection.
double accept_close_cpu_us(int connections)
{
    int port = 0;
    const int listener = vornd::bench::loopback_listener(4096, port);
    double cpu = 0;
    std::thread acceptor([&] {
        rusage before{}, after{};
        ::getrusage(RUSAGE_THREAD, &before);
        for (int i = 0; i < connections; ++i) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
        ::getrusage(RUSAGE_THREAD, &after);
        auto us = [](const timeval& t) { return double(t.tv_sec) * 1e6 + double(t.tv_usec); };
        cpu = us(after.ru_utime) - us(before.ru_utime) + us(after.ru_stime) - us(before.ru_stime);
    });
    for (int i = 0; i < connections; ++i) {
        int fd = connect_from(source_of(i), port);
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 10000);
        ::close(fd);
    }
    acceptor.join();
    ::close(listener);
    return cpu / connections;
}

// Connections the daemon refuses at the accept, one after another; its CPU per one.
double refusal_cpu_us(pid_t pid, int port, int connections)
{
    const double before = vornd::bench::process_cpu(pid);
    for (int i = 0; i < connections; ++i) {
        int fd = connect_from(source_of(i), port);
        pollfd p{fd, POLLIN, 0};
        char buf[1024];
        // Read to the daemon's close.
        while (::poll(&p, 1, 10000) == 1 && ::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        ::close(fd);
    }
    return (vornd::bench::process_cpu(pid) - before) * 1e6 / connections;
}

void run_refusal_cost(const test::test_certificates& certs)
{
    constexpr int n = 20000;
    node daemon("2:5020/1@fidonet", "Refusing");
    const int tls_port = free_port();
    // No slot at all: every caller is refused at the accept.
    daemon.add_extra("maxservers 0\nloglevel 2\ntls-iport 127.0.0.1:" + std::to_string(tls_port) +
                     "\ntls-certificate " + certs.localhost().certificate + "\ntls-key " + certs.localhost().key + "\n");
    if (!daemon.start_listening({"-s"}) || !wait_until([&] { return port_listening(tls_port, daemon.pid()); }, 10s)) {
        std::printf("refusal cost: the daemon did not start\n");
        return;
    }
    const double baseline = accept_close_cpu_us(n);
    const double plain = refusal_cpu_us(daemon.pid(), daemon.port(), n);
    const double closed = refusal_cpu_us(daemon.pid(), tls_port, n);
    std::printf("refused at the accept, plain port (opening and M_BSY written): %.1f us of daemon CPU each "
                "(mark 50.0 at most)%s; plain accept+close loop %.1f us\n",
                plain, mark(plain <= 50), baseline);
    std::printf("refused at the accept, TLS port (closed at once): %.1f us of daemon CPU each (mark 50.0 at most)%s; "
                "plain accept+close loop %.1f us\n",
                closed, mark(closed <= 50), baseline);
    std::fflush(stdout);
    daemon.stop(SIGTERM);
}

// The wall time of 1,000 honest callers on a fresh daemon of `binary`.
double honest_load(const std::string& binary)
{
    ::setenv("VORND_E2E_BINARY", binary.c_str(), 1);
    node daemon("2:5020/1@fidonet", "Load");
    daemon.add_extra(load_config(1000) + "loglevel 2\n");
    double wall = 0;
    if (daemon.start_listening({"-s"})) {
        load_figures f = run_load(daemon, 1000, 20000, 0);
        wall = f.failed_sessions == 0 && f.files_lost == 0 ? f.wall_seconds : 0;
        daemon.stop(SIGTERM);
    }
    ::unsetenv("VORND_E2E_BINARY");
    return wall;
}

void run_honest_load()
{
    const char* baseline = std::getenv("VORND_BASELINE_BINARY");
    if (!baseline || !*baseline) {
        std::printf("honest load: $VORND_BASELINE_BINARY names no previous build, not compared\n");
        return;
    }
    double now = 1e9, before = 1e9;
    for (int rep = 0; rep < 2; ++rep) {
        double b = honest_load(baseline), n = honest_load(VORND_BINARY);
        if (b > 0) before = std::min(before, b);
        if (n > 0) now = std::min(now, n);
    }
    const double ratio = now / before;
    std::printf("honest load, 1000 callers from one address: %.3f s against %.3f s of the previous build: "
                "ratio %.3f (mark 1.100 at most)%s\n",
                now, before, ratio, mark(ratio <= 1.10));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    const long limit = vornd::bench::raise_descriptor_limit();
    int connections = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
    // The flood's sockets and a margin for the callers, the fixtures and the daemon's
    // files must fit this process's limit.
    const long room = limit - 200;
    if (connections > room) {
        std::printf("descriptor limit %ld of this process: %d connections measured instead of %d\n",
                    limit, static_cast<int>(room), connections);
        connections = static_cast<int>(room);
    }
    test::test_certificates certs;
    if (!certs.ok()) {
        std::printf("certificates: %s\n", certs.error().c_str());
        return 1;
    }
    run_flood("plain", connections, seconds, certs);
    run_flood("TLS", connections, seconds, certs);
    run_refusal_cost(certs);
    run_honest_load();
    return 0;
}
