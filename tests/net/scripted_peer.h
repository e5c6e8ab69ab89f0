// SPDX-License-Identifier: GPL-2.0-or-later
// The far end of a tunnel under test: a thread that plays a proxy or a SOCKS server
// on the peer side of a loopback TCP connection, while the test speaks through the
// other side. Reads on the peer side give up after a few seconds, so a test whose code
// never sends cannot hang.
#pragma once
#include <sys/socket.h>
#include <sys/time.h>

#include <functional>
#include <string>
#include <thread>

#include "support/loopback.h"

namespace vornd::test {

class scripted_peer {
public:
    explicit scripted_peer(std::function<void(int)> play) {
        ok_ = make_tcp_pair(pair_);
        timeval limit{5, 0};
        ::setsockopt(pair_.b, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (ok_) thread_ = std::thread([this, play] { play(pair_.b); });
    }
    ~scripted_peer() { finish(); }
    scripted_peer(const scripted_peer&) = delete;
    scripted_peer& operator=(const scripted_peer&) = delete;

    bool ok() const { return ok_; }
    // The side under test, connected to the peer.
    int fd() const { return pair_.a; }
    // Waits for the peer's part to end.
    void finish() {
        if (thread_.joinable()) thread_.join();
    }

private:
    socket_pair pair_;
    bool ok_ = false;
    std::thread thread_;
};

// Reads a request up to and including its empty line (or until the stream ends).
inline std::string read_http_request(int fd)
{
    std::string got;
    char c;
    while (got.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) got += c;
    return got;
}

inline std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

}  // namespace vornd::test
