// SPDX-License-Identifier: GPL-2.0-or-later
// The frame reader and the message handlers after a login: the input is the byte
// stream of a peer already logged in as 2:5020/1 with a password, read by
// receive_step alone until the stream ends or a handler ends the session. What the
// session queues is dropped. Cheaper per input than a whole session, and every
// message type is handled in the logged-in state from the first byte.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "fuzz/answering.h"
#include "log/log.h"
#include "runtime/threads.h"
#include "protocol/frames.h"
#include "protocol/session.h"

using namespace vornd;

namespace {

config_set* cfg = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::enter_scratch();
    create_process_locks();
    set_log_params(0, fuzz::log_level(), "", {});
    cfg = fuzz::answering_config();
    fuzz::start_answering_tree(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 200000) return 0;  // more than the socket holds at once
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    int room = static_cast<int>(size) + 65536;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::send(fds[1], data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);

    {
        session_state s;
        session_init(s, fds[0], nullptr, *cfg);
        s.remote_addresses = {{"fidonet", 2, 5020, 1, 0}};
        s.accepted_count = 1;
        s.listed = true;
        s.auth_state = auth_secure;
        s.password = "secret";
        s.inbound = cfg->inbound;
        s.remote_major = 1;
        s.remote_minor = 1;
        // Every frame, at most one per step; the stream's end ends the loop.
        for (std::size_t steps = 0; steps <= size + 1; ++steps) {
            if (receive_step(s, *cfg) == 0) break;
            s.message_queue.clear();
        }
        s.message_queue.clear();
        session_deinit(s, *cfg);
    }
    ::close(fds[0]);
    ::close(fds[1]);
    fuzz::check_and_clean_answering_tree();
    return 0;
}
