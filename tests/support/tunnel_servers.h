// SPDX-License-Identifier: GPL-2.0-or-later
// Real tunnel servers for the end-to-end tests, each started on a loopback port of
// its own with a configuration written into the test's scratch tree: Debian's danted
// (SOCKS4, SOCKS5, SOCKS5 with a system user's name and password), tinyproxy
// (CONNECT, with or without BasicAuth), and the NTLM-checking test proxy of
// tests/e2e/data. Each runs in a process group of its own, ended with it.
#pragma once
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/daemon_fixture.h"

#ifndef VORND_SOURCE_DIR
#define VORND_SOURCE_DIR "."
#endif

namespace vornd::e2e {

inline constexpr const char danted_binary[] = "/usr/sbin/danted";
inline constexpr const char tinyproxy_binary[] = "/usr/bin/tinyproxy";

// A server started in the background, its standard output and error in `out_path`.
class server_process {
public:
    server_process() = default;
    ~server_process() { stop(); }
    server_process(const server_process&) = delete;
    server_process& operator=(const server_process&) = delete;

    bool start(std::vector<std::string> argv, const std::string& out_path) {
        pid_ = ::fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            ::setpgid(0, 0);
            int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int none = ::open("/dev/null", O_RDONLY);
            ::dup2(none, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);
        return true;
    }
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        auto deadline = steady::now() + 5s;
        while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (steady::now() > deadline) {
                ::kill(-pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        ::kill(-pid_, SIGKILL);  // children the leader left behind
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// The system user danted checks SOCKS5 names and passwords against. It can be made
// only by root. It has no home and no login shell, and the account has expired, so
// that nothing but danted's password check accepts it (which ignores the expiry):
// its known password opens no login, su or ssh session on the machine.
inline constexpr const char socks_user[] = "vornd-socks";
inline constexpr const char socks_password[] = "socks-test-pass";

// Runs a shell command a few times: another test run may hold the password files.
inline bool run_retrying(const std::string& command)
{
    for (int i = 0; i < 10; ++i) {
        if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

// Makes sure the user exists, locked out of logins, with the test password; false
// when that cannot be done here (not root).
inline bool ensure_socks_user()
{
    if (::geteuid() != 0) return false;
    const std::string user = socks_user;
    if (!::getpwnam(socks_user))
        run_retrying("getent passwd " + user + " || useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "
                     "--expiredate 1 " + user);
    return ::getpwnam(socks_user) &&
           run_retrying("usermod --home /nonexistent --shell /usr/sbin/nologin --expiredate 1 " + user) &&
           run_retrying("echo '" + user + ":" + socks_password + "' | chpasswd");
}

// What every tunnel server of the tests has: its process, port and own log.
class tunnel_server {
public:
    int port() const { return port_; }
    std::string log() const { return slurp(log_); }

protected:
    server_process process_;
    int port_ = 0;
    std::string log_;
};

class danted_server : public tunnel_server {
public:
    // `with_users`: SOCKS5 clients that offer username/password must give a system
    // user's; clients that offer only "no authentication" (and SOCKS4) pass without.
    // `ipv6_out`: connections out go from ::1 instead of 127.0.0.1.
    bool start(const std::string& dir, bool with_users, bool ipv6_out = false) {
        port_ = free_port();
        log_ = dir + "/danted.log";
        const std::string conf = dir + "/danted.conf";
        spit(conf, "logoutput: " + log_ + "\n"
                   "internal: 127.0.0.1 port = " + std::to_string(port_) + "\n"
                   "external: " + std::string(ipv6_out ? "::1" : "127.0.0.1") + "\n"
                   "socksmethod: " + std::string(with_users ? "username none" : "none") + "\n"
                   "clientmethod: none\n" +
                   (::geteuid() == 0 ? "user.privileged: root\nuser.unprivileged: nobody\n" : "") +
                   "client pass {\n    from: 127.0.0.0/8 to: 0.0.0.0/0\n    log: connect disconnect error\n}\n"
                   "socks pass {\n    from: 127.0.0.0/8 to: " + std::string(ipv6_out ? "::/0" : "0.0.0.0/0") +
                   "\n    command: connect\n"
                   "    log: connect disconnect error\n}\n");
        if (!process_.start({danted_binary, "-f", conf, "-p", dir + "/danted.pid", "-N", "1"}, dir + "/danted.out"))
            return false;
        return wait_until([&] { return port_listening(port_); }, 10s);
    }
};

class tinyproxy_server : public tunnel_server {
public:
    // CONNECT is allowed to each of `connect_ports`; `basic_auth` ("user password")
    // makes the proxy ask for those credentials.
    bool start(const std::string& dir, const std::vector<int>& connect_ports, const std::string& basic_auth = "") {
        port_ = free_port();
        log_ = dir + "/tinyproxy.log";
        const std::string conf = dir + "/tinyproxy.conf";
        std::string text = "Port " + std::to_string(port_) + "\n"
                           "Listen 127.0.0.1\n"
                           "Timeout 60\n"
                           "LogFile \"" + log_ + "\"\n"
                           "LogLevel Connect\n"
                           "PidFile \"" + dir + "/tinyproxy.pid\"\n"
                           "MaxClients 10\n"
                           "Allow 127.0.0.1\n";
        for (int p : connect_ports) text += "ConnectPort " + std::to_string(p) + "\n";
        if (!basic_auth.empty()) text += "BasicAuth " + basic_auth + "\n";
        spit(conf, text);
        if (!process_.start({tinyproxy_binary, "-d", "-c", conf}, dir + "/tinyproxy.out")) return false;
        return wait_until([&] { return port_listening(port_); }, 10s);
    }
};

// The NTLM test proxy: the n-th connection gets the n-th behaviour of the list.
class ntlm_test_proxy : public tunnel_server {
public:
    bool start(const std::string& dir, const std::string& behaviours = "ntlm") {
        const std::string port_file = dir + "/ntlm_proxy.port";
        log_ = dir + "/ntlm_proxy.log";
        if (!process_.start({"/usr/bin/env", "python3", VORND_SOURCE_DIR "/tests/e2e/data/ntlm_proxy.py", port_file,
                             log_, behaviours},
                            dir + "/ntlm_proxy.out"))
            return false;
        if (!wait_until([&] { return !slurp(port_file).empty(); }, 10s)) return false;
        port_ = std::atoi(slurp(port_file).c_str());
        return port_ > 0;
    }
};

}  // namespace vornd::e2e
