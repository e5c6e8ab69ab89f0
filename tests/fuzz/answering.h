// The answering side of a session under fuzzing: a configuration read from the scratch
// tree (inbounds and a temporary inbound two levels down, an outbound of its own,
// nodes with and without passwords), mail waiting for 2:5020/1, and the check after
// each input that every file the session made stayed in those directories.
#pragma once
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "config/config_set.h"
#include "fuzz/scratch.h"
#include "outbound/names.h"

namespace vornd::fuzz {

inline constexpr const char* answering_dirs[] = {"box/deep/in", "box/deep/insecure",
                                                 "box/deep/tmp", "box/deep/files", "ob/outbound"};

// Call from LLVMFuzzerInitialize, after enter_scratch.
inline config_set* answering_config()
{
    test::temp_tree& tree = scratch();
    for (const char* dir : answering_dirs) tree.mkdir(dir);
    std::string conf = tree.write("main.conf",
        config_head(tree.path("ob/outbound"), tree.path("box/deep/in")) +
        "domain fido alias-for fidonet\n"
        "inbound-nonsecure " + tree.path("box/deep/insecure") + "\n"
        "temp-inbound " + tree.path("box/deep/tmp") + "\n"
        "node 2:5020/1 - secret\n"
        "node 2:5020/2 - - -nr\n"
        "node 2:5020/3 - other -nd\n"
        "kill-dup-partial-files\n"
        "skip all - *.skp\n"
        "skip all 100 *.big\n"
        "overwrite *.ovr\n"
        "timeout 2s\n");
    config_set* cfg = read_config(conf);
    if (!cfg) __builtin_trap();
    return cfg;
}

// Mail waiting for 2:5020/1: a netmail packet and a flow file naming a file that is
// removed once sent, at a fixed time so that inputs can name it. Made again for every
// input, since a session may send them.
inline void put_outbound_mail(const config_set& cfg)
{
    test::temp_tree& tree = scratch();
    std::string base = outbound_name({"fidonet", 2, 5020, 1, 0}, cfg);
    std::string rel = base.substr(tree.root().size() + 1);
    std::string packet(60, '\0');
    packet[18] = 2;
    tree.write(rel + ".out", packet);
    std::string sent = tree.write("box/deep/files/send.txt", "some file data\n");
    timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
    ::utimes(sent.c_str(), times);
    tree.write(rel + ".flo", "^" + sent + "\n");
}

// The names in `rel` of the scratch tree must be among `expected`, or begin with
// `prefix` when one is given.
inline void check_entries(const std::string& rel, const std::set<std::string>& expected,
                          const std::string& prefix = "")
{
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(scratch().path(rel), ec)) {
        std::string name = e.path().filename().string();
        if (expected.count(name)) continue;
        if (!prefix.empty() && name.starts_with(prefix)) continue;
        __builtin_trap();  // a file was made outside the session's directories
    }
}

// After each input: nothing beside the session's directories, then all of them emptied.
inline void check_and_clean_answering_tree()
{
    check_entries("", {"box", "main.conf", "ob"});
    // The outbound of the own zone and one directory for each other zone.
    check_entries("ob", {}, "outbound");
    check_entries("box", {"deep"});
    check_entries("box/deep", {"in", "insecure", "tmp", "files"});
    for (const char* dir : {"box/deep/in", "box/deep/insecure", "box/deep/tmp", "box/deep/files", "ob"})
        empty_directory(dir);
    scratch().mkdir("ob/outbound");
}

// Feeds `data` as a caller's byte stream into one end of a local socket pair, shuts
// that end's write side and reads whatever comes back in a thread of its own, while
// `answer` runs the daemon's side on the other end. Then both ends are closed and the
// scratch tree is checked and emptied.
inline void answer_caller_bytes(const std::uint8_t* data, std::size_t size,
                                const std::function<void(int fd)>& answer)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    int peer = fds[1];
    int room = static_cast<int>(size) + 65536;
    ::setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);

    std::thread writer_and_reader([peer, data, size] {
        const std::uint8_t* at = data;
        std::size_t left = size;
        while (left > 0) {
            ssize_t n = ::send(peer, at, left, MSG_NOSIGNAL);
            if (n <= 0) break;
            at += n;
            left -= static_cast<std::size_t>(n);
        }
        ::shutdown(peer, SHUT_WR);
        char buf[4096];
        while (::recv(peer, buf, sizeof buf, 0) > 0) {}
    });
    answer(fds[0]);
    ::shutdown(fds[0], SHUT_RDWR);
    writer_and_reader.join();
    ::close(fds[0]);
    ::close(peer);
    check_and_clean_answering_tree();
}

}  // namespace vornd::fuzz
