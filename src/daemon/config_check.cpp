// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon/config_check.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/text.h"
#include "config/config_set.h"
#include "host/errors.h"
#include "host/files.h"
#include "host/listeners.h"
#include "common/unique_fd.h"
#include "host/user_name.h"
#include "log/log.h"
#include "net/resolve.h"
#include "runtime/threads.h"

namespace vornd {
namespace {

// A file the daemon appends to or creates: writable when it exists, else its
// directory must take a new file.
int check_file(const char* what, const std::string& path)
{
    if (path.empty()) return 0;
    const std::string target = file_exists(path) ? path : directory_part(path);
    const int err = file_exists(path) ? file_access_error(path, false) : file_access_error(target, true);
    if (err == 0) return 0;
    write_log(1, "%s %s: not writable by user %s: %s", what, target.c_str(), this_user_name().c_str(),
              system_error_text(err));
    return 1;
}

// A directory the daemon creates files in; one that does not exist yet is made in
// its parent.
int check_directory(const char* what, const std::string& path)
{
    if (path.empty()) return 0;
    const std::string target = is_directory(path) ? path : directory_part(path);
    const int err = file_access_error(target, true);
    if (err == 0) return 0;
    write_log(1, "%s %s: not writable by user %s: %s", what, target.c_str(), this_user_name().c_str(),
              system_error_text(err));
    return 1;
}

int check_paths(const config_set& cfg)
{
    int problems = check_file("log", cfg.log) + check_file("binlog", cfg.binlog) +
                   check_file("fdinhist", cfg.fdinhist) + check_file("fdouthist", cfg.fdouthist) +
                   check_file("pid-file", cfg.pid_file);
    for (const domain_entry& d : cfg.domains)
        if (!d.is_alias()) problems += check_directory("outbound", d.outbound_dir + "/" + d.outbound_base);
    lock_hold hold(node_table_lock);
    for (const auto& n : cfg.nodes.entries) {
        problems += check_directory("inbox", n->inbox);
        problems += check_directory("outbox", n->outbox);
    }
    return problems;
}

// The process whose sockets a reload gives back: the one the service manager names
// for a reload, else the one of the pid file, else every other vornd of this machine
// that this user may look at.
std::vector<pid_t> running_daemons(const config_set& cfg)
{
    if (const char* main_pid = std::getenv("MAINPID"); main_pid && *main_pid) {
        char* end = nullptr;
        const long pid = std::strtol(main_pid, &end, 10);
        if (pid > 0 && *end == '\0') return {static_cast<pid_t>(pid)};
    }
    if (!cfg.pid_file.empty()) {
        std::ifstream in(cfg.pid_file);
        long pid = 0;
        if (in >> pid && pid > 0) return {static_cast<pid_t>(pid)};
    }
    return processes_named("vornd");
}

// True when every listener a bind of `ai` clashes with belongs to a running daemon.
bool held_by_running_daemon(const addrinfo& ai, const config_set& cfg)
{
    const std::vector<unsigned long> clashing = clashing_listeners(ai.ai_addr);
    if (clashing.empty()) return false;
    std::set<unsigned long> held;
    for (pid_t pid : running_daemons(cfg)) held.merge(process_sockets(pid));
    for (unsigned long inode : clashing)
        if (!held.contains(inode)) return false;
    return true;
}

// 0 when a listening socket could be bound to `ai` now (or after a reload), else the
// error of the bind.
int bind_error(const addrinfo& ai, const config_set& cfg)
{
    unique_fd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC, ai.ai_protocol));
    if (!fd) return errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT ? 0 : errno;
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (ai.ai_family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(fd.get(), ai.ai_addr, ai.ai_addrlen) == 0) return 0;
    const int err = errno;
    if (err == EADDRINUSE && held_by_running_daemon(ai, cfg)) return 0;
    return err;
}

int check_port(const std::string& host, const std::string& port, const config_set& cfg)
{
    resolved_addresses addrs;
    if (const outcome lookup = resolve_tcp(host.empty() ? nullptr : host.c_str(), port.c_str(), true, AF_UNSPEC, addrs);
        !lookup) {
        write_log(1, "cannot look up the listening address %s port %s: %s", host.empty() ? "*" : host.c_str(),
                  port.c_str(), lookup.text().c_str());
        return 1;
    }
    int problems = 0, tried = 0;
    for (const addrinfo& ai : addrs) {
        if (tried++ >= 2) break;  // the server listens on the first two
        if (int err = bind_error(ai, cfg); err != 0) {
            write_log(1, "cannot listen on %s: %s", socket_address_text(ai.ai_addr, ai.ai_addrlen).c_str(),
                      system_error_text(err));
            ++problems;
        }
    }
    return problems;
}

int check_ports(const config_set& cfg)
{
    int problems = check_port(cfg.bindaddr, cfg.iport, cfg);
    if (!cfg.tls_iport.empty())
        problems += check_port(cfg.tls_listen_host.empty() ? cfg.bindaddr : cfg.tls_listen_host, cfg.tls_iport, cfg);
    return problems;
}

}  // namespace

int check_configuration(const config_set& cfg)
{
    return check_paths(cfg) + check_ports(cfg);
}

}  // namespace vornd
