// SPDX-License-Identifier: GPL-2.0-or-later
// The length of a listening socket's accept queue, which the server manager reads to
// tell how many callers wait while it holds back.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "common/unique_fd.h"
#include "net/socket.h"

namespace vornd {
namespace {

// Checks listen_queue_length against real loopback sockets: connections made but not yet accepted
// are counted, and accepting one lowers the count. The helper binds to port 0 so that the system
// picks a free port, then writes the resulting address back for the callers to connect to. If a
// step fails it returns an empty descriptor, which stops the test.
unique_fd listening_on_loopback(sockaddr_in& bound)
{
    unique_fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    bound = sockaddr_in{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof bound;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
        ::listen(listener.get(), 16) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0)
        return unique_fd();
    return listener;
}

TEST(ListenQueue, CountsConnectionsNotYetAccepted)
{
    sockaddr_in addr{};
    unique_fd listener = listening_on_loopback(addr);
    ASSERT_TRUE(listener);
    EXPECT_EQ(listen_queue_length(listener.get()), 0);

    // Keeps the connecting ends open while the queue is measured.
    std::vector<unique_fd> callers;
    for (int i = 0; i < 3; ++i) {
        callers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // The connect completes without an accept, because the kernel finishes the handshake and
        // queues the connection.
        ASSERT_EQ(::connect(callers.back().get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    EXPECT_EQ(listen_queue_length(listener.get()), 3);

    unique_fd taken(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(taken);
    EXPECT_EQ(listen_queue_length(listener.get()), 2);
}

TEST(ListenQueue, UnknownForASocketThatDoesNotListen)
{
    unique_fd plain(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // -1 means unknown, as opposed to 0 for an empty queue.
    EXPECT_EQ(listen_queue_length(plain.get()), -1);
    EXPECT_EQ(listen_queue_length(-1), -1);
}

}  // namespace
}  // namespace vornd
