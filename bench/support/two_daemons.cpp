// SPDX-License-Identifier: GPL-2.0-or-later
#include "two_daemons.h"

#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

namespace vornd::bench {

using namespace vornd::e2e;
using seconds_d = std::chrono::duration<double>;

// Runs one daemon as a child process against another that is already listening, and turns the
// session into wall and CPU seconds. A pair is configured first, the receiver is started by the
// caller of one_session, and the sender then runs to its end under run_to_end. The sender's CPU
// time comes from wait4 when it is reaped, the receiver's from two /proc readings around the
// session, as it keeps running. Every wall time is the difference of two now_s readings.
double now_s() { return seconds_d(steady::now().time_since_epoch()).count(); }

double rusage_cpu(const rusage& ru)
{
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double process_cpu(pid_t pid)
{
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may itself hold spaces or ')', so fields are counted from
    // the last ')'. Skipping it and one space makes the first word field 3.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream words(stat.substr(close + 2));
    std::string w;
    unsigned long long utime = 0, stime = 0;
    for (int field = 3; words >> w; ++field) {
        if (field == 14) utime = std::strtoull(w.c_str(), nullptr, 10);
        if (field == 15) {
            stime = std::strtoull(w.c_str(), nullptr, 10);
            break;
        }
    }
    // Both fields count clock ticks: 150 user and 50 system ticks at 100 per second give 2.0 s, so
    // short sessions are resolved only to one tick.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

daemon_run run_to_end(node& n, std::vector<std::string> args, double limit)
{
    n.write_config();
    std::vector<std::string> words{daemon_binary()};
    words.insert(words.end(), args.begin(), args.end());
    words.push_back(n.config_path());
    std::string out = n.path("run.out");
    daemon_run r;
    double start = now_s();
    pid_t pid = ::fork();
    // Without a child the status stays -1, which no finished run can produce.
    if (pid < 0) return r;
    if (pid == 0) {
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int z = ::open("/dev/null", O_RDONLY);
        ::dup2(z, 0);
        ::dup2(o, 1);
        ::dup2(o, 2);
        // The pointers refer into the strings of `words`, which must stay unchanged until execv;
        // the list ends with the null pointer execv requires.
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage ru{};
    bool killed = false;
    // Polling instead of a blocking wait lets the limit be enforced. After SIGKILL the loop goes
    // on until the child is reaped, so no zombie remains and `ru` is filled; the 1 ms sleep bounds
    // how finely `wall` is measured.
    for (;;) {
        pid_t rc = ::wait4(pid, &status, WNOHANG, &ru);
        if (rc == pid) break;
        if (!killed && now_s() - start > limit) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        std::this_thread::sleep_for(1ms);
    }
    r.wall = now_s() - start;
    r.cpu = rusage_cpu(ru);
    // A run killed at the limit gives 128 + 9 = 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

std::string make_big_file(const std::string& path, size_t mib)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    uLong crc = crc32(0L, Z_NULL, 0);
    for (size_t i = 0; i < mib; ++i) {
        std::string chunk = random_bytes(1u << 20, static_cast<unsigned>(i + 1));
        // The CRC is carried from chunk to chunk, so it equals that of the whole file and the file
        // never has to fit in memory.
        crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size()));
        std::fwrite(chunk.data(), 1, chunk.size(), f);
    }
    std::fclose(f);
    char text[48];
    std::snprintf(text, sizeof text, "%08lx/%zu", static_cast<unsigned long>(crc), mib << 20);
    return text;
}

std::string crc_of_file(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return "missing";
    uLong crc = crc32(0L, Z_NULL, 0);
    std::vector<char> buf(1u << 20);
    // The block size does not affect the CRC, and the size is counted from the bytes read, so a
    // truncated copy differs in both halves of the text.
    size_t total = 0, n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
        crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n));
        total += n;
    }
    std::fclose(f);
    char text[48];
    std::snprintf(text, sizeof text, "%08lx/%zu", static_cast<unsigned long>(crc), total);
    return text;
}

void configure_pair(node& a, node& b, int oblksize)
{
    a.know(b);
    b.know(a);
    for (node* n : {&a, &b})
        n->add_extra("oblksize " + std::to_string(oblksize) + "\nzdeny *\nloglevel 2\n");
}

session_figures one_session(node& a, node& b, double limit)
{
    session_figures f;
    double cpu0 = process_cpu(b.pid());
    double start = now_s();
    f.caller = run_to_end(a, {"-p", "-P", b.address()}, limit);
    // The receiver's log is awaited only after the caller exits with 0; a failed call returns
    // without spending the 60 s.
    f.ok = f.caller.status == 0 && b.wait_log(done_from(a), 60s);
    f.receiver_wall = now_s() - start;
    f.receiver_cpu = process_cpu(b.pid()) - cpu0;
    return f;
}

double empty_session_seconds(int oblksize)
{
    // 1e9 stands for "no good session yet". The minimum is kept because disturbance from the rest
    // of the machine only adds time.
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        node a("2:5020/1@fidonet", "Sender"), b("2:5020/2@fidonet", "Receiver");
        configure_pair(a, b, oblksize);
        if (!b.start_listening({"-s"})) return 0;
        session_figures f = one_session(a, b, 60);
        b.stop(SIGTERM);
        if (f.ok) best = std::min(best, f.receiver_wall);
    }
    return best < 1e9 ? best : 0;
}

}  // namespace vornd::bench
