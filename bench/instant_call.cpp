// SPDX-License-Identifier: GPL-2.0-or-later
// Calls on new mail. A daemon with rescan-delay one hour calls a loopback listener
// whenever a poll appears in its outbound; the listener notes when the first frame
// of the session arrives. Times, over 100 tries each, a flow file written into the
// outbound and a poll made by another vornd process (-n -P), from the write (or the
// start of that process) to the first frame; then the daemon's CPU time over an idle
// interval. Without the watch of the outbound a call would wait up to rescan-delay.
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "support/daemon_fixture.h"

namespace {

using namespace vornd::e2e;

constexpr int tries = 100;
constexpr double mark_worst_ms = 1000;

// Accepts calls and notes the time of each session's first frame header.
class first_frame_listener {
public:
    first_frame_listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~first_frame_listener() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }

    // The time of the next first frame after `since`, or none within `limit`.
    bool wait_frame(steady::time_point since, steady::time_point& at, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> hold(mutex_);
        bool got = seen_.wait_for(hold, limit, [&] { return last_ > since; });
        at = last_;
        return got;
    }

private:
    void serve() {
        while (!stop_) {
            int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            char header[2];
            pollfd p{conn, POLLIN, 0};
            if (::poll(&p, 1, 10000) > 0 && ::recv(conn, header, 2, MSG_WAITALL) == 2) {
                std::lock_guard<std::mutex> hold(mutex_);
                last_ = steady::now();
                seen_.notify_all();
            }
            ::close(conn);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable seen_;
    steady::time_point last_{};
};

bool flags_gone(const node& n) {
    return !std::filesystem::exists(n.path("out/139c0002.csy")) &&
           !std::filesystem::exists(n.path("out/139c0002.bsy"));
}

void poll_by_file(const node& n) { spit(n.path("out/139c0002.flo"), ""); }

void poll_by_process(const node& n) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::string bin = daemon_binary(), config = n.config_path();
        ::execl(bin.c_str(), bin.c_str(), "-n", "-P", "2:5020/2@fidonet", config.c_str(), nullptr);
        ::_exit(127);
    }
    ::waitpid(pid, nullptr, 0);
}

// Milliseconds from each poll to the call's first frame; a try without a call counts
// as the limit it waited.
std::vector<double> time_calls(node& n, first_frame_listener& line, void (*poll)(const node&)) {
    std::vector<double> ms;
    for (int i = 0; i < tries; ++i) {
        wait_until([&] { return flags_gone(n); }, 10s);
        std::filesystem::remove(n.path("out/139c0002.flo"));
        std::filesystem::remove(n.path("out/139c0002.dlo"));  // what -P makes
        std::this_thread::sleep_for(50ms);  // the daemon is back in its wait
        const steady::time_point start = steady::now();
        poll(n);
        steady::time_point at;
        ms.push_back(line.wait_frame(start, at, 5s)
                         ? std::chrono::duration<double, std::milli>(at - start).count()
                         : 5000.0);
    }
    return ms;
}

void report(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2], worst = ms.back();
    std::printf("%s to the first frame over %zu tries: median %.1f ms, worst %.1f ms "
                "(mark worst <= %.0f ms; without the watch up to rescan-delay, 3600000 ms "
                "here)%s\n",
                what, ms.size(), median, worst, mark_worst_ms,
                worst <= mark_worst_ms ? "" : " ABOVE MARK");
}

// User and system CPU time of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return utime + stime;
}

}  // namespace

int main() {
    first_frame_listener line;
    node daemon("2:5020/1@fidonet", "Instant");
    daemon.add_extra("node 2:5020/2@fidonet 127.0.0.1:" + std::to_string(line.port()) +
                     " -\nrescan-delay 1h\nloglevel 3\n");
    if (!daemon.start({"-c"}) ||
        !daemon.wait_log("watching the outbound: new mail is called at once", 10s)) {
        std::printf("the daemon did not start watching its outbound\n%s", daemon.log().c_str());
        return 1;
    }
    report("new flow file", time_calls(daemon, line, poll_by_file));
    report("poll by vornd -n -P", time_calls(daemon, line, poll_by_process));

    wait_until([&] { return flags_gone(daemon); }, 10s);
    std::this_thread::sleep_for(1s);
    const long hz = ::sysconf(_SC_CLK_TCK);
    const long before = cpu_ticks(daemon.pid());
    std::this_thread::sleep_for(10s);
    const long used = cpu_ticks(daemon.pid()) - before;
    std::printf("idle daemon: %.0f ms of CPU over 10 s (baseline 0 ms: no busy loop)\n",
                used * 1000.0 / static_cast<double>(hz));
    daemon.stop();
    return 0;
}
