// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/listeners.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "host/files.h"

namespace vornd {
namespace {

// The kernel prints an address as the 32-bit words of its network-order bytes, each
// read as a number of this machine and written in hexadecimal.
std::string table_address(const sockaddr* addr, unsigned& port)
{
    // The longest text is 32 digits for IPv6 and the closing zero, which fits in 40.
    char text[40] = "";
    if (addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
        std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(in->sin_addr.s_addr));
        port = ntohs(in->sin_port);
    } else {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
        uint32_t words[4];
        std::memcpy(words, &in6->sin6_addr, sizeof words);
        std::snprintf(text, sizeof text, "%08X%08X%08X%08X", static_cast<unsigned>(words[0]),
                      static_cast<unsigned>(words[1]), static_cast<unsigned>(words[2]),
                      static_cast<unsigned>(words[3]));
        port = ntohs(in6->sin6_port);
    }
    return text;
}

// True for the wildcard address of either family, whose digits are all 0.
bool all_zeros(const std::string& hex) { return hex.find_first_not_of('0') == std::string::npos; }

// The listening state as the table prints it, in hexadecimal; it is compared as text.
constexpr const char listen_state[] = "0A";

}  // namespace

std::vector<unsigned long> clashing_listeners(const sockaddr* addr)
{
    std::vector<unsigned long> found;
    if (addr->sa_family != AF_INET && addr->sa_family != AF_INET6) return found;
    unsigned port = 0;
    const std::string ours = table_address(addr, port);
    // Each family has its own table, so the addresses compared below have the same length. If the
    // table cannot be opened, the reads fail and the result is empty.
    std::ifstream table(addr->sa_family == AF_INET ? "/proc/self/net/tcp" : "/proc/self/net/tcp6");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        // "  0: 0100007F:5FEB 00000000:0000 0A ... uid timeout inode ..."
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        // The fields are told apart by position only, so the ones not used must still be read to
        // reach the inode. A line that is too short is skipped.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        const std::size_t colon = local.find(':');
        if (state != listen_state || colon == std::string::npos) continue;
        // The port is in hexadecimal: "5FEB" is 24555.
        if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
        const std::string host = local.substr(0, colon);
        // A wildcard on either side covers the other's address, so the same port is enough for a
        // clash then.
        if (host == ours || all_zeros(host) || all_zeros(ours)) found.push_back(inode);
    }
    return found;
}

// Reads the target of each link in the process's fd directory. The numbers are of the same kind as
// those from clashing_listeners, so the two results can be compared directly.
std::set<unsigned long> process_sockets(pid_t pid)
{
    std::set<unsigned long> sockets;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    dir_reader fds(dir);
    dir_reader::entry e;
    while (fds.ok() && fds.next(e)) {
        char target[64];
        const std::string link = dir + "/" + e.name;
        // readlink adds no closing zero, so one byte is kept back for it.
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        // The descriptor may have been closed since it was listed; it is then passed over.
        if (n <= 0) continue;
        target[n] = '\0';
        unsigned long inode = 0;
        // "socket:[48213]" gives 48213. Targets such as files and pipes do not match.
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1) sockets.insert(inode);
    }
    return sockets;
}

std::vector<pid_t> processes_named(const char* name)
{
    std::vector<pid_t> found;
    dir_reader processes("/proc");
    dir_reader::entry e;
    const pid_t self = ::getpid();
    while (processes.ok() && processes.next(e)) {
        char* end = nullptr;
        const long pid = std::strtol(e.name.c_str(), &end, 10);
        // Only names that are a whole positive number are processes; others in /proc, such as
        // "self" or "net", are passed over.
        if (pid <= 0 || *end != '\0' || pid == self) continue;
        std::ifstream comm("/proc/" + e.name + "/comm");
        std::string command;
        // A process that has ended since the listing has no comm to read and is skipped. The
        // kernel keeps at most 15 characters of a program's command name, so a longer `name` does
        // not match it.
        if (std::getline(comm, command) && command == name) found.push_back(static_cast<pid_t>(pid));
    }
    return found;
}

}  // namespace vornd
