// SPDX-License-Identifier: GPL-2.0-or-later
// End-to-end fixture: a node is a scratch tree (outbound, inbounds, temporary inbound,
// log) with a configuration, and a real vornd process started on it on a free
// loopback port. A raw peer speaks frames to a daemon directly, well-formed or not.
// Header-only and free of the test framework, so that benchmarks can use it too.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"

#ifndef VORND_BINARY
#define VORND_BINARY "vornd"
#endif

namespace vornd::e2e {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

inline std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spit(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The daemon to run: VORND_BINARY, or another build named by $VORND_E2E_BINARY
// (for comparing two builds under one benchmark).
inline std::string daemon_binary()
{
    const char* other = std::getenv("VORND_E2E_BINARY");
    return other && *other ? other : VORND_BINARY;
}

// Polls `ready` every 20 ms until it holds or `limit` passes.
inline bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit)
{
    auto deadline = steady::now() + limit;
    for (;;) {
        if (ready()) return true;
        if (steady::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// Binds a socket to loopback `port` (0: any) and closes it again; the port it got, or
// 0 when the port is taken.
inline int bind_loopback_port(int port)
{
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof a;
    int bound = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        bound = ntohs(a.sin_port);
    ::close(s);
    return bound;
}

// True the first time `port` is asked about in this program: a port handed to one node
// is never handed to another, though the first may not have bound it yet (a caller that
// never listens keeps it only in its configuration).
inline bool first_hand_out(int port)
{
    static std::mutex lock;
    static std::set<int> handed_out;
    std::lock_guard hold(lock);
    return handed_out.insert(port).second;
}

// A loopback TCP port that nothing uses right now and that no other node of this program
// was given. Drawn at random below the range the system hands out to outgoing
// connections, where the near end of some connection could take it before the daemon
// binds it, and where tests running side by side would often be given the same one.
inline int free_port()
{
    int low = 32768, high = 60999;
    {
        std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
        range >> low >> high;
    }
    constexpr int first = 10000;
    if (low > first + 1000) {
        thread_local std::mt19937 draw(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
        for (int attempt = 0; attempt < 200; ++attempt) {
            int port = first + static_cast<int>(draw() % static_cast<unsigned>(low - first));
            if (bind_loopback_port(port) == port && first_hand_out(port)) return port;
        }
    }
    for (;;) {
        int port = bind_loopback_port(0);
        if (port <= 0 || first_hand_out(port)) return port;
    }
}

// True when process `owner` holds descriptor `inode` of /proc/net/tcp.
inline bool holds_socket(pid_t owner, const std::string& inode)
{
    std::error_code ec;
    const std::string want = "socket:[" + inode + "]";
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(owner) + "/fd", ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(fd.path(), link_ec).string() == want) return true;
    }
    return false;
}

// True when some socket listens on `port` (IPv4 or IPv6), read from /proc so that
// looking does not open a session; with an `owner`, only a socket of that process
// counts (not one that some other program took the port for).
inline bool port_listening(int port, pid_t owner = 0)
{
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(slurp(table));
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, probes, inode;
            words >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> probes >> inode;
            if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0 &&
                (owner <= 0 || holds_socket(owner, inode)))
                return true;
        }
    }
    return false;
}

struct exit_result {
    int status = -1;        // exit status, or 128+signal
    double seconds = 0;     // from the signal (or start) to the end
    bool timed_out = false; // had to be killed
};

// A scratch tree under $TMPDIR, removed with everything in it.
class scratch_dir {
public:
    scratch_dir() {
        const char* base = std::getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/vornd-e2e-XXXXXX";
        if (::mkdtemp(templ.data())) root_ = templ;
    }
    ~scratch_dir() {
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

// One node: its tree, configuration and (while running) its daemon.
class node {
public:
    // `address` like "2:5020/1@fidonet"; the node's outbound is the domain root.
    explicit node(std::string address, std::string name = "node")
        : address_(std::move(address)), name_(std::move(name)), port_(free_port()) {
        for (const char* dir : {"out", "in", "in-insecure", "tmp"})
            std::filesystem::create_directories(path(dir));
    }
    ~node() { if (pid_ > 0) stop(SIGKILL); }
    node(const node&) = delete;
    node& operator=(const node&) = delete;

    const std::string& address() const { return address_; }
    int port() const { return port_; }
    std::string root() const { return tree_.root(); }
    std::string path(const std::string& rel) const { return tree_.root() + "/" + rel; }
    std::string log_path() const { return path("vornd.log"); }
    std::string pid_path() const { return path("vornd.pid"); }
    std::string config_path() const { return path("vornd.conf"); }
    std::string host_entry() const { return "127.0.0.1:" + std::to_string(port_); }
    pid_t pid() const { return pid_; }

    // Lines after the common settings: node lines and any keyword the test needs.
    void set_extra(const std::string& lines) { extra_ = lines; }
    // The local address to listen on and call from; empty: every address.
    void set_bindaddr(const std::string& addr) { bindaddr_ = addr; }
    // Starts the daemon with at most this many open descriptors (0: inherited).
    void set_file_limit(int limit) { file_limit_ = limit; }
    // Listen on another port from the next written configuration on.
    void set_port(int port) { port_ = port; }
    void add_extra(const std::string& lines) { extra_ += lines; }
    // A node line for `peer`, reached on its loopback port.
    // The peer's port is the one it has when this configuration is written, so that a
    // peer that moved to another port (see start_listening) is still found.
    void know(const node& peer, const std::string& password = "-",
              const std::string& options = "") {
        extra_ += "node " + peer.address() + " " + port_mark(known_.size()) + " " + password +
                  " " + options + "\n";
        known_.push_back(&peer);
    }

    std::string config_text() const {
        std::string zone = address_.substr(0, address_.find(':'));
        std::string domain = address_.substr(address_.find('@') + 1);
        return "sysname \"" + name_ + "\"\n"
               "sysop \"Test Sysop\"\n"
               "location Loopback\n"
               "nodeinfo TCP,IBN\n"
               "domain " + domain + " " + path("out") + " " + zone + "\n"
               "address " + address_ + "\n"
               "inbound " + path("in") + "\n"
               "inbound-nonsecure " + path("in-insecure") + "\n"
               "temp-inbound " + path("tmp") + "\n"
               "log " + log_path() + "\n"
               "loglevel 8\n"
               "conlog 0\n"
               "pid-file " + pid_path() + "\n"
               + (bindaddr_.empty() ? std::string() : "bindaddr " + bindaddr_ + "\n") +
               "iport " + std::to_string(port_) + "\n"
               "oport " + std::to_string(port_) + "\n"
               "rescan-delay 1\n"
               "call-delay 1\n"
               "timeout 5\n" + with_known_ports(extra_);
    }
    void write_config() const { spit(config_path(), config_text()); }
    // Writes the configuration `text` (the current one when empty) as a change the
    // reload check can tell apart at once: its file time is set two seconds after the
    // time the file had, instead of waiting for the clock to move on.
    void write_changed_config(const std::string& text = {}) const {
        struct stat before {};
        const bool had = ::stat(config_path().c_str(), &before) == 0;
        spit(config_path(), text.empty() ? config_text() : text);
        if (!had) return;
        timespec times[2] = {{before.st_mtim.tv_sec + 2, 0}, {before.st_mtim.tv_sec + 2, 0}};
        ::utimensat(AT_FDCWD, config_path().c_str(), times, 0);
    }

    // Starts vornd with `args` followed by the configuration path (written first).
    bool start(const std::vector<std::string>& args = {}) {
        write_config();
        std::vector<std::string> words{daemon_binary()};
        words.insert(words.end(), args.begin(), args.end());
        words.push_back(config_path());
        std::string out = path("stdout"), err = path("stderr");
        pid_ = ::fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int n = ::open("/dev/null", O_RDONLY);
            ::dup2(n, 0);
            ::dup2(o, 1);
            ::dup2(e, 2);
            ::unsetenv("VORND_LOG");
            if (file_limit_ > 0) {
                rlimit lim{static_cast<rlim_t>(file_limit_), static_cast<rlim_t>(file_limit_)};
                ::setrlimit(RLIMIT_NOFILE, &lim);
            }
            std::vector<char*> argv;
            for (auto& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        started_ = steady::now();
        return true;
    }

    // Starts the daemon and waits until it listens on its port itself. When some other
    // program took the port between the draw and the daemon's bind, the daemon ends at
    // once: it is started again on another port (its log so far kept beside the new one).
    bool start_listening(const std::vector<std::string>& args = {},
                         std::chrono::milliseconds limit = 60s) {
        for (int attempt = 1;; ++attempt) {
            if (!start(args)) return false;
            wait_until([&] { return !running() || port_listening(port_, pid_); }, limit);
            if (running()) return port_listening(port_, pid_);
            if (attempt == 5 || !log_has("servmgr bind(): Address already in use")) return false;
            std::error_code ec;
            std::filesystem::rename(log_path(), log_path() + ".port-taken-" + std::to_string(attempt), ec);
            port_ = free_port();
        }
    }

    bool running() {
        if (pid_ <= 0) return false;
        int status;
        pid_t rc = ::waitpid(pid_, &status, WNOHANG);
        if (rc == pid_) {
            pid_ = -1;
            finished_ = decode(status);
            finished_.seconds = seconds_since(started_);
            return false;
        }
        return true;
    }

    // Waits for the daemon to end by itself, killing it after `limit`.
    exit_result wait_exit(std::chrono::milliseconds limit = 30s) {
        auto from = steady::now();
        return reap(from, limit);
    }

    // Sends `sig` and waits for the end, at most `limit` (then SIGKILL).
    exit_result stop(int sig = SIGTERM, std::chrono::milliseconds limit = 15s) {
        if (pid_ <= 0) return finished_;
        auto from = steady::now();
        ::kill(pid_, sig);
        return reap(from, limit);
    }

    std::string log() const { return slurp(log_path()); }
    std::string err_output() const { return slurp(path("stderr")); }
    bool log_has(const std::string& text) const { return log().find(text) != std::string::npos; }
    int log_count(const std::string& text) const {
        std::string all = log();
        int n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
    // Waits for the log to hold `text`: on a busy machine a line may come long after
    // the event that causes it, so the default limit is far beyond any test's need.
    bool wait_log(const std::string& text, std::chrono::milliseconds limit = 60s) const {
        return wait_until([&] { return log_has(text); }, limit);
    }

    // Files under the outbound whose name ends in `suffix`.
    std::vector<std::string> outbound_files(const std::string& suffix) const {
        std::vector<std::string> found;
        std::error_code ec;
        for (auto& e : std::filesystem::recursive_directory_iterator(path("out"), ec)) {
            std::string p = e.path().string();
            if (p.size() >= suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0)
                found.push_back(p);
        }
        return found;
    }

private:
    static exit_result decode(int status) {
        exit_result r;
        if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
        else if (WIFSIGNALED(status)) r.status = 128 + WTERMSIG(status);
        return r;
    }
    static std::string port_mark(size_t index) {
        return "\x01" + std::to_string(index) + "\x01";
    }
    // `text` with each peer's mark replaced by that peer's host entry.
    std::string with_known_ports(std::string text) const {
        for (size_t i = 0; i < known_.size(); ++i) {
            const std::string mark = port_mark(i);
            size_t at = text.find(mark);
            if (at != std::string::npos) text.replace(at, mark.size(), known_[i]->host_entry());
        }
        return text;
    }
    static double seconds_since(steady::time_point t) {
        return std::chrono::duration<double>(steady::now() - t).count();
    }
    exit_result reap(steady::time_point from, std::chrono::milliseconds limit) {
        if (pid_ <= 0) return finished_;
        bool killed = false;
        int status = 0;
        for (;;) {
            pid_t rc = ::waitpid(pid_, &status, WNOHANG);
            if (rc == pid_) break;
            if (!killed && steady::now() - from > limit) {
                ::kill(pid_, SIGKILL);
                killed = true;
            }
            std::this_thread::sleep_for(10ms);
        }
        pid_ = -1;
        finished_ = decode(status);
        finished_.seconds = seconds_since(from);
        finished_.timed_out = killed;
        return finished_;
    }

    scratch_dir tree_;
    std::string address_;
    std::string name_;
    int port_;
    std::string extra_;
    std::vector<const node*> known_;  // the peers of know(), by their marks in extra_
    std::string bindaddr_ = "127.0.0.1";
    int file_limit_ = 0;
    pid_t pid_ = -1;
    steady::time_point started_;
    exit_result finished_;
};

// ---- frames

enum : int { M_NUL = 0, M_ADR, M_PWD, M_FILE, M_OK, M_EOB, M_GOT, M_ERR, M_BSY, M_GET, M_SKIP };

using test::message_frame;

struct frame {
    bool command = false;
    int type = -1;          // for a command frame
    std::string data;       // text of a command, bytes of a data frame
};

// A client connection to a daemon, speaking raw frames.
class raw_peer {
public:
    raw_peer() = default;
    ~raw_peer() { close(); }
    raw_peer(raw_peer&& o) noexcept : fd_(o.fd_), pending_(std::move(o.pending_)) { o.fd_ = -1; }
    raw_peer(const raw_peer&) = delete;
    raw_peer& operator=(const raw_peer&) = delete;

    bool connect(int port, bool v6 = false) {
        close();
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons(static_cast<uint16_t>(port));
            return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // Connects from the loopback address `source` (127.0.0.x): distinct sources stand
    // for distinct callers.
    bool connect_from(const std::string& source, int port) {
        close();
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source.c_str(), &a.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return false;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // Takes over a connected socket (one accepted from a daemon that called).
    void adopt(int fd) {
        close();
        fd_ = fd;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

    bool send_bytes(const std::string& bytes) { return test::write_all(fd_, bytes); }
    bool send_message(int type, const std::string& text) { return send_bytes(message_frame(type, text)); }

    // Reads the next frame, waiting at most `limit`; false on time-out or the end of
    // the stream.
    bool read_frame(frame& f, std::chrono::milliseconds limit = 10s) {
        auto deadline = steady::now() + limit;
        for (;;) {
            if (pending_.size() >= 2) {
                unsigned hdr = (static_cast<unsigned char>(pending_[0]) << 8) |
                               static_cast<unsigned char>(pending_[1]);
                size_t len = hdr & 0x7FFF;
                if (pending_.size() >= 2 + len) {
                    f.command = hdr & 0x8000;
                    std::string body = pending_.substr(2, len);
                    pending_.erase(0, 2 + len);
                    if (f.command && !body.empty()) {
                        f.type = static_cast<unsigned char>(body[0]);
                        f.data = body.substr(1);
                    } else {
                        f.type = -1;
                        f.data = body;
                    }
                    return true;
                }
            }
            if (!fill(deadline)) return false;
        }
    }

    // Reads frames until a command of `type`; its text, or nullopt-like false.
    bool read_until(int type, std::string& text, std::chrono::milliseconds limit = 10s) {
        auto deadline = steady::now() + limit;
        frame f;
        while (read_frame(f, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()))) {
            if (f.command && f.type == type) {
                text = f.data;
                return true;
            }
        }
        return false;
    }

    // True when the daemon closes the connection within `limit` (frames are dropped).
    bool closed_by_peer(std::chrono::milliseconds limit = 10s) {
        auto deadline = steady::now() + limit;
        for (;;) {
            pending_.clear();
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count());
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0) return false;
            char buf[4096];
            ssize_t rc = ::recv(fd_, buf, sizeof buf, 0);
            if (rc <= 0) return true;
        }
    }

    // The caller's side of a login without a password: own banner and address, "-"
    // as the password; true once the daemon answered M_OK.
    bool login(const std::string& address, std::chrono::milliseconds limit = 10s) {
        std::string ok;
        return send_message(M_NUL, "SYS raw peer") && send_message(M_NUL, "ZYZ nobody") &&
               send_message(M_ADR, address) && send_message(M_PWD, "-") &&
               read_until(M_OK, ok, limit);
    }

    // Ends an empty batch: sends M_EOB, waits for the daemon's M_EOB and its close.
    bool finish_empty_batch(std::chrono::milliseconds limit = 10s) {
        std::string eob;
        return send_message(M_EOB, "") && read_until(M_EOB, eob, limit) && closed_by_peer(limit);
    }

private:
    bool fill(steady::time_point deadline) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count());
        if (left <= 0 || fd_ < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0) return false;
        char buf[4096];
        ssize_t rc = ::recv(fd_, buf, sizeof buf, 0);
        if (rc <= 0) return false;
        pending_.append(buf, static_cast<size_t>(rc));
        return true;
    }

    int fd_ = -1;
    std::string pending_;
};

}  // namespace vornd::e2e
