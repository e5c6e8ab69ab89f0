// A whole answering session fed by a peer: the input is the byte stream the peer
// sends (frame headers, messages of every type with their texts, data frames). It is
// written into one end of a local socket pair and the write side is shut, while a
// thread reads what the session answers; the session runs on the other end with a
// configuration read from the scratch tree, until the stream ends. One node has mail
// waiting, so a peer that logs in as it is offered files and may answer for them. Every file the
// session makes must stay in its inbound, temporary inbound and outbound.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "config/config_set.h"
#include "fuzz/scratch.h"
#include "log/log.h"
#include "outbound/layout.h"
#include "process/threads.h"
#include "protocol/session.h"

using namespace vornd;

namespace {

config_set* cfg = nullptr;

// The names in `rel` of the scratch tree must be among `expected`, or begin with
// `prefix` when one is given.
void check_entries(const std::string& rel, const std::set<std::string>& expected,
                   const std::string& prefix = "")
{
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fuzz::scratch().path(rel), ec)) {
        std::string name = e.path().filename().string();
        if (expected.count(name)) continue;
        if (!prefix.empty() && name.starts_with(prefix)) continue;
        __builtin_trap();
    }
}

bool send_all(int fd, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::enter_scratch();
    create_process_locks();
    set_log_params(0, fuzz::log_level(), "", {});
    test::temp_tree& tree = fuzz::scratch();
    for (const char* dir : {"box/deep/in", "box/deep/insecure", "box/deep/tmp", "box/deep/files",
                            "ob/outbound"})
        tree.mkdir(dir);
    std::string conf = tree.write("main.conf",
        "sysname \"Fuzz Node\"\n"
        "sysop Fuzz\n"
        "location Nowhere\n"
        "nodeinfo TCP,IP\n"
        "domain fidonet " + tree.path("ob/outbound") + " 2\n"
        "domain fido alias-for fidonet\n"
        "address 2:5020/999 2:5020/999.1\n"
        "inbound " + tree.path("box/deep/in") + "\n"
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
    cfg = read_config(conf);
    if (!cfg) __builtin_trap();
    return 0;
}

namespace {

// Mail waiting for 2:5020/1: a netmail packet and a flow file naming a file that is
// removed once sent; made again for every input, since a session may send them.
void put_outbound_mail()
{
    test::temp_tree& tree = fuzz::scratch();
    std::string base = outbound_name({"fidonet", 2, 5020, 1, 0}, *cfg);
    std::string rel = base.substr(tree.root().size() + 1);
    std::string packet(60, '\0');
    packet[18] = 2;
    tree.write(rel + ".out", packet);
    std::string sent = tree.write("box/deep/files/send.txt", "some file data\n");
    timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
    ::utimes(sent.c_str(), times);  // a fixed time, so that inputs can name the file
    tree.write(rel + ".flo", "^" + sent + "\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    put_outbound_mail();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    int peer = fds[1];
    // Room for the whole input, so that it is written before the session starts.
    int room = static_cast<int>(size) + 65536;
    ::setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);

    std::thread writer_and_reader([peer, data, size] {
        send_all(peer, data, size);
        ::shutdown(peer, SHUT_WR);
        char buf[4096];
        while (::recv(peer, buf, sizeof buf, 0) > 0) {}
    });
    run_session(fds[0], nullptr, nullptr, *cfg);
    ::close(fds[0]);
    writer_and_reader.join();
    ::close(peer);

    check_entries("", {"box", "main.conf", "ob"});
    // The outbound of the own zone and one directory for each other zone.
    check_entries("ob", {}, "outbound");
    check_entries("box", {"deep"});
    check_entries("box/deep", {"in", "insecure", "tmp", "files"});
    for (const char* dir : {"box/deep/in", "box/deep/insecure", "box/deep/tmp", "ob"})
        fuzz::empty_directory(dir);
    fuzz::empty_directory("box/deep/files");
    fuzz::scratch().mkdir("ob/outbound");
    return 0;
}
