// A whole answering session fed by a peer: the input is the byte stream the peer
// sends (frame headers, messages of every type with their texts, data frames). It is
// written into one end of a local socket pair and the write side is shut, while a
// thread reads what the session answers; the session runs on the other end until the
// stream ends. One node has mail waiting, so a peer that logs in as it is offered
// files and may answer for them.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>

#include "fuzz/answering.h"
#include "log/log.h"
#include "runtime/threads.h"
#include "protocol/session.h"

using namespace vornd;

namespace {

config_set* cfg = nullptr;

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
    cfg = fuzz::answering_config();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::put_outbound_mail(*cfg);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    int peer = fds[1];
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

    fuzz::check_and_clean_answering_tree();
    return 0;
}
