// SPDX-License-Identifier: GPL-2.0-or-later
// File transfer between two real daemons over loopback, against a plain TCP copy:
//  1. one large file (1 GiB by default, or the MiB given as the first argument) at
//     oblksize 4096 and 32767, beside a copy file -> socket -> file with the same block
//     size timed in the same run, their ratio, and the CPU seconds per GiB on each side;
//  2. 10,000 packets of 1 KiB (or the count given as the second argument) in one
//     session, on the disk and on a memory file system, in files per second, beside the
//     same runs of the daemon named by $VORND_BENCH_BASELINE (the previous commit's
//     build, say); twice the packets on the memory file system, for the CPU per file;
//  3. what making each received file safe one by one costs (a header fsync, a data
//     fdatasync and an inbound fsync per file, as the receiver did before it confirmed
//     files in groups), measured on its own for the same number of files.
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "support/process_room.h"
#include "support/two_daemons.h"

namespace {

using namespace vornd::e2e;
using namespace vornd::bench;

// ---- plain copy: file -> loopback socket -> file, `block` bytes per read and write

struct copy_figures {
    double wall = 0, send_cpu = 0, recv_cpu = 0;
    bool intact = false;
};

double thread_cpu()
{
    rusage ru{};
    ::getrusage(RUSAGE_THREAD, &ru);
    return rusage_cpu(ru);
}

copy_figures plain_copy(const std::string& from, const std::string& to, size_t block,
                        const std::string& want)
{
    copy_figures fig;
    int port = 0;
    const int listener = loopback_listener(1, port);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    double start = now_s();
    std::thread receiver([&] {
        double cpu0 = thread_cpu();
        int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::vector<char> buf(block);
        ssize_t n;
        while ((n = ::recv(s, buf.data(), buf.size(), 0)) > 0)
            if (::write(out, buf.data(), static_cast<size_t>(n)) != n) break;
        ::fdatasync(out);
        ::close(out);
        ::close(s);
        fig.recv_cpu = thread_cpu() - cpu0;
    });
    double cpu0 = thread_cpu();
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buf(block);
    ssize_t n;
    while ((n = ::read(in, buf.data(), buf.size())) > 0) {
        ssize_t done = 0;
        while (done < n) {
            ssize_t rc = ::send(s, buf.data() + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
            if (rc <= 0) break;
            done += rc;
        }
    }
    ::close(in);
    ::shutdown(s, SHUT_WR);
    fig.send_cpu = thread_cpu() - cpu0;
    receiver.join();
    ::close(s);
    ::close(listener);
    fig.wall = now_s() - start;
    fig.intact = crc_of_file(to) == want;
    std::filesystem::remove(to);
    return fig;
}

// ---- two daemons

struct transfer_figures {
    double wall = 1e9, sender_cpu = 0, receiver_cpu = 0;
    bool intact = true;
};

// The better of two figures by wall time; intact only when both were.
void keep_best(transfer_figures& best, const transfer_figures& run)
{
    bool intact = best.intact && run.intact;
    if (run.wall < best.wall) best = run;
    best.intact = intact;
}

transfer_figures vornd_transfer(const std::string& source, const std::string& want, int block,
                                double overhead)
{
    transfer_figures t;
    node a("2:5020/1@fidonet", "Sender"), b("2:5020/2@fidonet", "Receiver");
    configure_pair(a, b, block);
    spit(a.path(outbound_file(2, "flo")), source + "\n");  // plain line: the file stays
    if (!b.start_listening({"-s"})) return {1e9, 0, 0, false};
    ::sync();
    session_figures f = one_session(a, b, 1200);
    b.stop(SIGTERM);
    std::string name = std::filesystem::path(source).filename().string();
    t.intact = f.ok && crc_of_file(b.path("in-insecure/" + name)) == want;
    t.wall = f.receiver_wall - overhead > 0 ? f.receiver_wall - overhead : f.receiver_wall;
    t.sender_cpu = f.caller.cpu;
    t.receiver_cpu = f.receiver_cpu;
    return t;
}

transfer_figures copy_transfer(const std::string& source, const std::string& want, int block)
{
    ::sync();
    copy_figures c = plain_copy(source, std::filesystem::path(source).parent_path() / "copy.out",
                                static_cast<size_t>(block), want);
    return {c.wall, c.send_cpu, c.recv_cpu, c.intact};
}

// One file of `mib` MiB under `where` (a directory on the file system to measure),
// sent by two daemons and copied plainly, twice each in turn; the better run counts.
void big_file_rounds(const char* where, const char* label, size_t mib)
{
    if (where) ::setenv("TMPDIR", where, 1);
    {
        scratch_dir src;
        std::string source = src.root() + "/big.bin";
        std::string want = make_big_file(source, mib);
        const double gib = static_cast<double>(mib) / 1024.0;
        const double mb = static_cast<double>(mib << 20) / 1e6;
        for (int block : {4096, 32767}) {
            double overhead = empty_session_seconds(block);
            transfer_figures copy, daemons;
            for (int rep = 0; rep < 2; ++rep) {
                keep_best(copy, copy_transfer(source, want, block));
                keep_best(daemons, vornd_transfer(source, want, block, overhead));
            }
            double vornd_mbs = mb / daemons.wall, copy_mbs = mb / copy.wall;
            std::printf("%s, oblksize %5d, %zu MiB: vornd %.1f MB/s (%.3f s after %.3f s of an "
                        "empty session), plain copy %.1f MB/s (%.3f s); ratio %.2f%s; %s, %s\n",
                        label, block, mib, vornd_mbs, daemons.wall, overhead, copy_mbs, copy.wall,
                        vornd_mbs / copy_mbs, block == 32767 ? " (mark 0.90)" : " (mark 0.80)",
                        daemons.intact ? "received intact" : "RECEIVED NOT INTACT",
                        copy.intact ? "copy intact" : "COPY NOT INTACT");
            std::printf("%s, oblksize %5d: CPU s/GiB: vornd sender %.2f, receiver %.2f; plain "
                        "copy sender %.2f, receiver %.2f\n",
                        label, block, daemons.sender_cpu / gib, daemons.receiver_cpu / gib,
                        copy.sender_cpu / gib, copy.receiver_cpu / gib);
            std::fflush(stdout);
        }
    }
    ::unsetenv("TMPDIR");
}

// ---- many small packets

struct packets_figures {
    double seconds = 0;
    int arrived = 0;
    double sender_cpu = 0, receiver_cpu = 0;
};

packets_figures packets_round(int count, const char* tmpdir)
{
    if (tmpdir) ::setenv("TMPDIR", tmpdir, 1);
    packets_figures p;
    {
        node a("2:5020/1@fidonet", "Sender"), b("2:5020/2@fidonet", "Receiver");
        configure_pair(a, b, 4096);
        int from[3] = {2, 5020, 1}, to[3] = {2, 5020, 2};
        std::string lines;
        for (int i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "files/%08x.pkt", 0x10000000 + i);
            std::string path = a.path(name);
            spit(path, mail_packet(from, to, 1024 - 60, static_cast<unsigned>(i)));
            lines += "^" + path + "\n";
        }
        spit(a.path(outbound_file(2, "flo")), lines);
        if (b.start_listening({"-s"})) {
            session_figures f = one_session(a, b, 1200);
            p.seconds = f.receiver_wall;
            p.sender_cpu = f.caller.cpu;
            p.receiver_cpu = f.receiver_cpu;
            b.stop(SIGTERM);
            p.arrived = static_cast<int>(files_in(b.path("in-insecure")).size());
        }
    }
    ::unsetenv("TMPDIR");
    return p;
}

// What the receiver does per file to make it safe, alone: the header's fsync, the
// data's fdatasync before M_GOT, and the inbound's fsync after the rename. Timed with
// and without the syncs for `count` files of 1 KiB; the difference per file.
double sync_cost_per_file(int count)
{
    scratch_dir dir;
    std::string tmp = dir.root() + "/tmp", in = dir.root() + "/in";
    std::filesystem::create_directories(tmp);
    std::filesystem::create_directories(in);
    std::string data = random_bytes(1024, 5), header = "x.pkt 1024 1700000000 2:5020/1\n";
    auto run = [&](bool sync, int base) {
        double start = now_s();
        int indir = ::open(in.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/%08x", base + i);
            std::string hr = tmp + name + ".hr", dt = tmp + name + ".dt";
            int h = ::open(hr.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (::write(h, header.data(), header.size()) < 0) break;
            if (sync) ::fsync(h);
            ::close(h);
            int d = ::open(dt.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (::write(d, data.data(), data.size()) < 0) break;
            if (sync) ::fdatasync(d);
            ::close(d);
            ::rename(dt.c_str(), (in + name + ".pkt").c_str());
            if (sync) ::fsync(indir);
            ::unlink(hr.c_str());
        }
        ::close(indir);
        return now_s() - start;
    };
    double without = run(false, 0);
    double with = run(true, 0x10000000);
    return (with - without) / count;
}

}  // namespace

int main(int argc, char** argv)
{
    size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    int packets = argc > 2 ? std::atoi(argv[2]) : 10000;
    if (mib == 0) mib = 1024;
    if (packets <= 0) packets = 10000;

    bool shm = std::filesystem::is_directory("/dev/shm");
    // $VORND_BENCH_PACKETS_ONLY: the packet runs alone.
    if (!std::getenv("VORND_BENCH_PACKETS_ONLY")) {
        big_file_rounds(nullptr, "disk", mib);
        if (shm) big_file_rounds("/dev/shm", "memory file system", mib);
    }

    // The packet runs of this build, and with $VORND_BENCH_BASELINE (another build's
    // daemon, e.g. the previous commit's) the same runs of that one beside them; each
    // side keeps the better of two runs.
    const char* baseline = std::getenv("VORND_BENCH_BASELINE");
    auto better_of_two = [&](const char* binary, int count, const char* tmpdir) {
        packets_figures best;
        for (int run = 0; run < 2; ++run) {
            if (binary) ::setenv("VORND_E2E_BINARY", binary, 1);
            ::sync();
            packets_figures p = packets_round(count, tmpdir);
            ::unsetenv("VORND_E2E_BINARY");
            if (p.arrived == count && (best.arrived == 0 || p.seconds < best.seconds)) best = p;
            if (best.arrived == 0) best = p;
        }
        return best;
    };
    auto rate = [](const packets_figures& p) { return p.arrived / (p.seconds > 0 ? p.seconds : 1); };
    auto print_round = [&](const char* who, const char* where, const packets_figures& p, int count) {
        std::printf("%d packets of 1 KiB in one session (%s, %s): %.3f s, %.0f files/s, arrived "
                    "%d; CPU s: sender %.2f, receiver %.2f\n",
                    count, who, where, p.seconds, rate(p), p.arrived, p.sender_cpu, p.receiver_cpu);
        std::fflush(stdout);
    };
    packets_figures disk = better_of_two(nullptr, packets, nullptr);
    print_round("this build", "disk", disk, packets);
    packets_figures disk_base;
    if (baseline) {
        disk_base = better_of_two(baseline, packets, nullptr);
        print_round("baseline build", "disk", disk_base, packets);
    }
    packets_figures memory, memory_base, twice;
    if (shm) {
        memory = better_of_two(nullptr, packets, "/dev/shm");
        print_round("this build", "memory file system, syncs nearly free", memory, packets);
        if (baseline) {
            memory_base = better_of_two(baseline, packets, "/dev/shm");
            print_round("baseline build", "memory file system, syncs nearly free", memory_base, packets);
        }
        // Twice the files: the costs per file on either side must not grow with their number.
        twice = better_of_two(nullptr, 2 * packets, "/dev/shm");
        print_round("this build", "memory file system", twice, 2 * packets);
    }
    const double disk_rate = rate(disk);
    std::printf("%d packets on disk: %.0f files/s (mark 1000)%s\n", packets, disk_rate,
                disk_rate >= 1000 ? "" : " BELOW MARK");
    if (baseline && disk_base.arrived > 0) {
        const double ratio = disk_rate / rate(disk_base);
        std::printf("%d packets on disk: this build %.0f files/s against the baseline build %.0f "
                    "files/s: ratio %.2f (mark 4.00)%s\n",
                    packets, disk_rate, rate(disk_base), ratio, ratio >= 4 ? "" : " BELOW MARK");
    }
    if (shm) {
        std::printf("%d packets on a memory file system: %.0f files/s (mark 2000)%s\n", packets,
                    rate(memory), rate(memory) >= 2000 ? "" : " BELOW MARK");
        if (baseline && memory_base.arrived > 0) {
            const double ratio = rate(memory) / rate(memory_base);
            std::printf("%d packets on a memory file system: this build %.0f files/s against the "
                        "baseline build %.0f files/s: ratio %.2f (mark 1.00)%s\n",
                        packets, rate(memory), rate(memory_base), ratio, ratio >= 1 ? "" : " BELOW MARK");
        }
        const double sender = memory.sender_cpu > 0 ? twice.sender_cpu / memory.sender_cpu : 0;
        const double receiver = memory.receiver_cpu > 0 ? twice.receiver_cpu / memory.receiver_cpu : 0;
        std::printf("%d packets (memory file system): sender CPU %.2f s against %.2f s for %d: "
                    "ratio %.2f (mark 2.20 at most)%s, arrived %d\n",
                    2 * packets, twice.sender_cpu, memory.sender_cpu, packets, sender,
                    sender <= 2.2 ? "" : " ABOVE MARK", twice.arrived);
        std::printf("%d packets (memory file system): receiver CPU %.2f s against %.2f s for %d: "
                    "ratio %.2f (mark 2.20 at most)%s\n",
                    2 * packets, twice.receiver_cpu, memory.receiver_cpu, packets, receiver,
                    receiver <= 2.2 ? "" : " ABOVE MARK");
    }
    ::sync();
    double per_file = sync_cost_per_file(packets);
    std::printf("making a received file safe (fsync of the header, fdatasync before M_GOT, fsync "
                "of the inbound), alone: %.3f ms per file on this disk, %.3f s for %d files; the "
                "disk run took %.3f ms per file, the memory run %.3f ms\n",
                per_file * 1e3, per_file * packets, packets,
                disk.arrived ? 1e3 * disk.seconds / disk.arrived : 0.0,
                memory.arrived ? 1e3 * memory.seconds / memory.arrived : 0.0);
    return 0;
}
