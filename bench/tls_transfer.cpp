// SPDX-License-Identifier: GPL-2.0-or-later
// Sessions over TLS between real daemons, against the same without TLS (and without
// CRYPT, no password) in the same run:
//  1. one file of 512 MiB (or the MiB given as the first argument) at oblksize 32767,
//     plain and over TLS, twice each in turn, the better run counting; their ratio;
//  2. 1,000 concurrent sessions (or the count given as the second argument) held open
//     on one answering daemon, over TLS and plain: the failures, and the daemon's
//     resident memory per session (its growth from idle to all sessions open).
#include <sys/resource.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "support/daemon_files.h"
#include "net/tls.h"
#include "net/transport.h"
#include "support/process_room.h"
#include "support/tls_certs.h"

namespace {

using namespace vornd::e2e;
using seconds_d = std::chrono::duration<double>;

// Measures what TLS costs by running the same work with and without it. The first part has one
// daemon send a file to another and compares checksums on arrival; the second opens many client
// connections from worker threads against one daemon and reads its resident memory from /proc.
// main raises the descriptor limit and makes the certificates before either part, and both parts
// print their own result line.
double now_s() { return seconds_d(steady::now().time_since_epoch()).count(); }

// ---- one big file

std::string make_big_file(const std::string& path, size_t mib)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    for (size_t i = 0; i < mib; ++i) {
        std::string chunk = random_bytes(1u << 20, static_cast<unsigned>(i + 1));
        std::fwrite(chunk.data(), 1, chunk.size(), f);
    }
    std::fclose(f);
    // The checksum is read back from the finished file, so the source and the received copy are
    // summed by the same function.
    return checksum_of_file(path);
}

struct transfer_run {
    double seconds = 0;
    bool intact = false;
};

// a sends `source` to b once; over TLS when `tls`, to b's TLS port, checked by pin.
transfer_run one_transfer(const std::string& source, const std::string& want, bool tls,
                          const vornd::test::test_certificates& certs)
{
    transfer_run r;
    node a("2:5020/1@fidonet", "Sender"), b("2:5020/2@fidonet", "Receiver");
    // The receiver opens its TLS port in plain runs too, so both kinds of run use the same
    // receiver configuration.
    int tls_port = free_port();
    for (node* n : {&a, &b}) n->add_extra("oblksize 32767\nzdeny *\nloglevel 2\ntimeout 120\n");
    b.add_extra("tls-iport 127.0.0.1:" + std::to_string(tls_port) + "\ntls-certificate " +
                certs.localhost().certificate + "\ntls-key " + certs.localhost().key + "\n");
    b.know(a);
    if (tls)
        a.add_extra("node " + b.address() + " 127.0.0.1:" + std::to_string(tls_port) + " - -tls-pin " +
                    certs.localhost().pin + "\n");
    else
        a.know(b);
    // Because the source file stays, the same one serves all four transfers.
    spit(a.path(outbound_file(2, "flo")), source + "\n");  // a plain line: the file stays
    if (!b.start_listening({"-s"}) || !wait_until([&] { return port_listening(tls_port); }, 10s)) return r;
    ::sync();
    // Taken after sync() so that writing back the source file or an earlier run's output is not
    // charged to this transfer.
    double start = now_s();
    if (!a.start({"-p", "-P", b.address()})) return r;
    exit_result e = a.wait_exit(1200s);
    // The sender's exit alone does not end the timing; the receiver must also have logged the
    // session.
    bool done = b.wait_log(done_from(a), 60s);
    r.seconds = now_s() - start;
    b.stop();
    std::string name = std::filesystem::path(source).filename().string();
    // The checksum is computed after the clock was read, so it does not count towards the transfer
    // time.
    r.intact = e.status == 0 && done && checksum_of_file(b.path("in-insecure/" + name)) == want;
    return r;
}

void big_file(size_t mib, const vornd::test::test_certificates& certs)
{
    scratch_dir src;
    std::string source = src.root() + "/big.bin";
    std::string want = make_big_file(source, mib);
    // The times start at 1e9 so any real run replaces them, and `intact` starts true so that one
    // damaged run in either repetition clears it.
    transfer_run plain{1e9, true}, tls{1e9, true};
    for (int rep = 0; rep < 2; ++rep) {
        transfer_run p = one_transfer(source, want, false, certs);
        transfer_run t = one_transfer(source, want, true, certs);
        plain.intact = plain.intact && p.intact;
        tls.intact = tls.intact && t.intact;
        plain.seconds = std::min(plain.seconds, p.seconds);
        tls.seconds = std::min(tls.seconds, t.seconds);
    }
    // Converts MiB to decimal megabytes: 512 MiB is 536.9 MB. The ratio printed below is TLS speed
    // over plain speed, so 1.00 s plain and 1.25 s over TLS give 0.80.
    double mb = static_cast<double>(mib << 20) / 1e6;
    std::printf("%zu MiB, oblksize 32767: TLS %.1f MB/s (%.3f s), without TLS and CRYPT %.1f MB/s "
                "(%.3f s); ratio %.2f (mark 0.60); %s, %s\n",
                mib, mb / tls.seconds, tls.seconds, mb / plain.seconds, plain.seconds,
                plain.seconds / tls.seconds, tls.intact ? "TLS intact" : "TLS NOT INTACT",
                plain.intact ? "plain intact" : "PLAIN NOT INTACT");
    std::fflush(stdout);
}

// ---- many sessions at once

long resident_kib(pid_t pid)
{
    // The VmRSS line gives a number in kB after padding; strtol skips the padding and stops at the
    // unit.
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// One caller: connected, the handshake done when over TLS, the banner read to its
// "VER" line; then held open.
struct caller {
    int fd = -1;
    std::unique_ptr<vornd::tls_connection> tls;
    ~caller() {
        // The TLS object works over `fd`, so it has to go before the descriptor is closed.
        tls.reset();
        if (fd >= 0) ::close(fd);
    }
};

bool read_banner(vornd::transport& t)
{
    // Text accumulates across reads, so a "VER " split between two of them is still found. One
    // deadline covers the whole banner, however many pieces it comes in.
    std::string got;
    auto deadline = steady::now() + 60s;
    while (got.find("VER ") == std::string::npos) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count());
        if (left <= 0) return false;
        bool readable = false, writable = false;
        if (vornd::transport_wait(t, true, false, left, readable, writable) <= 0) return false;
        char buf[4096];
        ssize_t n = vornd::transport_recv(t, buf, sizeof buf);
        // Zero means the peer closed. EAGAIN is no failure: over TLS a readable socket may hold
        // only part of a record, so the loop waits again.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// Null `contexts` selects a plain session. On failure the descriptor stays in `c`, whose
// destructor closes it.
bool open_caller(caller& c, int port, const vornd::tls_contexts* contexts)
{
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (c.fd < 0 || ::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    vornd::transport t = vornd::plain_transport(c.fd);
    if (contexts) {
        if (!vornd::tls_connect(*contexts, c.fd, vornd::tls_peer_check{"127.0.0.1", {}}, 60, c.tls)) return false;
        t.tls = c.tls.get();
    }
    return read_banner(t);
}

void many_sessions(int count, bool over_tls, const vornd::test::test_certificates& certs)
{
    std::shared_ptr<const vornd::tls_contexts> contexts;
    (void)vornd::make_tls_contexts("", "", certs.ca(), contexts);
    node b("2:5020/2@fidonet", "Answerer");
    int tls_port = free_port();
    b.add_extra("maxservers " + std::to_string(count + 100) + "\ntimeout 300\nloglevel 2\n"
                "tls-iport 127.0.0.1:" + std::to_string(tls_port) + "\ntls-certificate " +
                certs.localhost().certificate + "\ntls-key " + certs.localhost().key + "\n");
    if (!b.start_listening({"-s"}) || !wait_until([&] { return port_listening(tls_port); }, 10s)) {
        std::printf("answering daemon did not start\n");
        return;
    }
    std::this_thread::sleep_for(300ms);
    // Taken after a short pause so that the daemon's start-up is not counted as session memory.
    long idle_kib = resident_kib(b.pid());

    // Sized once, since a caller can be neither copied nor moved; the workers then fill the
    // elements in place.
    std::vector<caller> callers(static_cast<size_t>(count));
    std::atomic<int> failures{0};
    std::atomic<int> next{0};
    double start = now_s();
    std::vector<std::thread> workers;
    for (int w = 0; w < 16; ++w)
        workers.emplace_back([&] {
            // fetch_add hands out each index once, so no two workers touch the same caller and the
            // vector needs no lock.
            for (int i; (i = next.fetch_add(1)) < count;)
                if (!open_caller(callers[static_cast<size_t>(i)], over_tls ? tls_port : b.port(),
                                 over_tls ? contexts.get() : nullptr))
                    ++failures;
        });
    for (std::thread& t : workers) t.join();
    double opened_s = now_s() - start;
    std::this_thread::sleep_for(500ms);
    long busy_kib = resident_kib(b.pid());
    // The sessions end here, after the second memory reading; dropping them earlier would lower
    // the figure per session.
    callers.clear();
    b.stop();
    std::printf("%d concurrent %s sessions: %d failures, all open in %.2f s; daemon resident %ld KiB "
                "idle, %ld KiB with all open: %.1f KiB per session\n",
                count, over_tls ? "TLS" : "plain", failures.load(), opened_s, idle_kib, busy_kib,
                static_cast<double>(busy_kib - idle_kib) / count);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
    int count = argc > 2 ? std::atoi(argv[2]) : 1000;
    // Has to precede both parts: many_sessions holds one descriptor per caller in this process.
    vornd::bench::raise_descriptor_limit();

    vornd::test::test_certificates certs;
    if (!certs.ok()) {
        std::printf("certificates: %s\n", certs.error().c_str());
        return 1;
    }
    big_file(mib, certs);
    many_sessions(count, true, certs);
    many_sessions(count, false, certs);
    return 0;
}
