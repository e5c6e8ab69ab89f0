// SPDX-License-Identifier: GPL-2.0-or-later
// Throughput of sending one file at oblksize 32767 over a loopback TCP connection: the
// session's send steps against a plain read-and-send copy of the same file. A reader
// thread drains the peer end in both runs. Prints MB/s of each and their ratio.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "config/config_set.h"
#include "outbound/queue.h"
#include "protocol/frames.h"
#include "protocol/sender.h"
#include "protocol/session.h"

namespace {

using namespace vornd;
using clock_type = std::chrono::steady_clock;

// Makes both ends of a connection in one thread: a is the connecting end, b the accepted one. The
// listener is closed once the pair exists, and both descriptors are the caller's to close.
bool tcp_pair(int& a, int& b)
{
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    // The port in sin is still zero, so the kernel picks a free one; getsockname writes it back
    // into sin for the connect below.
    if (::bind(l, reinterpret_cast<sockaddr*>(&sin), len) != 0 || ::listen(l, 1) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&sin), &len) != 0)
        return false;
    a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // This can return before accept4 runs, because the kernel completes the handshake from the
    // listen backlog.
    if (::connect(a, reinterpret_cast<sockaddr*>(&sin), len) != 0) return false;
    b = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(l);
    return b >= 0;
}

// Reads until the peer closes; gives the byte count.
std::thread drain(int fd, uint64_t& total)
{
    // total is captured by reference, so it must outlive the thread and be read only after the
    // join.
    return std::thread([fd, &total] {
        std::vector<char> buf(1 << 17);
        for (;;) {
            ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            total += static_cast<uint64_t>(n);
        }
    });
}

double plain_copy(const std::string& path)
{
    int a, b;
    if (!tcp_pair(a, b)) return 0;
    uint64_t got = 0;
    std::thread t = drain(b, got);
    auto start = clock_type::now();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Two leading bytes plus a full read of 32767. The two go out with each block but are left out
    // of sent.
    std::vector<char> buf(32769);
    uint64_t sent = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf.data() + 2, 32767);
        if (n <= 0) break;
        ssize_t off = 0;
        // send may take only part of a block, so off carries on from there; a full block is done
        // at 32769.
        while (off < n + 2) {
            ssize_t w = ::send(a, buf.data() + off, static_cast<size_t>(n + 2 - off), MSG_NOSIGNAL);
            if (w <= 0) break;
            off += w;
        }
        sent += static_cast<uint64_t>(n);
    }
    ::close(fd);
    ::shutdown(a, SHUT_WR);
    // The drain ends only when it sees the shutdown, so the time runs until the reader has taken
    // the last byte.
    t.join();
    double secs = std::chrono::duration<double>(clock_type::now() - start).count();
    ::close(a);
    ::close(b);
    // Megabytes here are 10^6 bytes: 512 MiB in 0.5 s gives about 1073.7.
    return static_cast<double>(sent) / secs / 1e6;
}

double session_send(const std::string& path)
{
    int a, b;
    if (!tcp_pair(a, b)) return 0;
    config_set cfg;
    cfg.oblksize = 32767;
    uint64_t got = 0;
    std::thread t = drain(b, got);
    double rate = 0;
    {
        session_state s;
        session_init(s, a, nullptr, cfg);
        queue_entry e;
        e.path = path;
        auto start = clock_type::now();
        start_file_transfer(s, &e, cfg);
        uint64_t size = static_cast<uint64_t>(s.out.size);
        // An ended file is not enough to stop: bytes still buffered or messages still queued must
        // go out too.
        while (s.out.file || s.out_count > 0 || !s.message_queue.empty()) {
            int rc = send_step(s, cfg);
            if (rc == 0) break;
            // On 2 the loop waits up to a second for the socket to become writable; any other
            // nonzero result steps again at once.
            if (rc == 2) {
                pollfd p{a, POLLOUT, 0};
                ::poll(&p, 1, 1000);
            }
        }
        ::shutdown(a, SHUT_WR);
        t.join();
        double secs = std::chrono::duration<double>(clock_type::now() - start).count();
        rate = static_cast<double>(size) / secs / 1e6;
    }
    ::close(a);
    ::close(b);
    return rate;
}

}  // namespace

int main(int argc, char** argv)
{
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
    char dir[] = "/tmp/vornd-bench-XXXXXX";
    if (!::mkdtemp(dir)) return 1;
    std::string path = std::string(dir) + "/big.bin";
    {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::vector<char> chunk(1 << 20);
        // The cast keeps the low eight bits, so the pattern repeats every 256 bytes: index 9 gives
        // 286, stored as 30.
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31 + 7);
        for (size_t i = 0; i < mib; ++i)
            if (::write(fd, chunk.data(), chunk.size()) < 0) return 1;
        ::close(fd);
    }
    plain_copy(path);  // warm the page cache
    double best_plain = 0, best_session = 0;
    // The two ways alternate, so a slow spell of the machine is less likely to hit just one of
    // them.
    for (int round = 0; round < 3; ++round) {
        best_plain = std::max(best_plain, plain_copy(path));
        best_session = std::max(best_session, session_send(path));
    }
    std::printf("file %zu MiB, oblksize 32767\n", mib);
    std::printf("plain read+send copy: %.1f MB/s\n", best_plain);
    std::printf("session send steps:   %.1f MB/s\n", best_session);
    // An argument of 0 makes an empty file and a plain rate of 0; the ratio then prints as 0.00
    // instead of dividing by zero.
    std::printf("ratio: %.2f\n", best_plain > 0 ? best_session / best_plain : 0.0);
    ::unlink(path.c_str());
    ::rmdir(dir);
    return 0;
}
