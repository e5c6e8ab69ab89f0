// SPDX-License-Identifier: GPL-2.0-or-later
// A loopback TCP relay between a caller and a daemon, for fault tests: it forwards
// both directions, optionally at a limited rate, and can cut each connection after a
// chosen number of forwarded bytes (counted over both directions). Header-only.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "support/daemon_fixture.h"

namespace vornd::e2e {

class relay {
public:
    // `cut_for(n)` gives the byte count after which the n-th connection (from 0) is
    // cut, or 0 for never.
    relay(int target_port, std::function<size_t(int)> cut_for = {}, size_t bytes_per_second = 0)
        : target_(target_port), cut_for_(std::move(cut_for)), rate_(bytes_per_second) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 128);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~relay() {
        stop_ = true;
        acceptor_.join();
        std::lock_guard<std::mutex> hold(lock_);
        for (auto& t : pipes_) t.join();
        ::close(listener_);
    }
    relay(const relay&) = delete;
    relay& operator=(const relay&) = delete;

    int port() const { return port_; }
    std::string host_entry() const { return "127.0.0.1:" + std::to_string(port_); }
    int connections() const { return connections_; }
    int cuts() const { return cuts_; }
    // The most connections that were open at one time.
    int most_at_once() const { return most_; }

private:
    void track(int change) {
        int now = (open_ += change);
        int seen = most_;
        while (now > seen && !most_.compare_exchange_weak(seen, now)) {}
    }

    void accept_loop() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int in = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (in < 0) continue;
            int n = connections_++;
            size_t cut = cut_for_ ? cut_for_(n) : 0;
            std::lock_guard<std::mutex> hold(lock_);
            pipes_.emplace_back([this, in, cut] { pipe(in, cut); });
        }
    }

    // Forwards between the caller `in` and a new connection to the target until
    // either side closes, the cut is reached, or the relay stops.
    void pipe(int in, size_t cut) {
        raw_peer target;
        if (!target.connect(target_)) {
            ::close(in);
            return;
        }
        int out = target.fd();
        size_t moved = 0;
        auto start = steady::now();
        char buf[16384];
        bool open = true;
        bool was_cut = false;
        track(+1);
        while (open && !stop_) {
            pollfd p[2] = {{in, POLLIN, 0}, {out, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0) continue;
            for (int k = 0; k < 2 && open; ++k) {
                if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                size_t want = sizeof buf;
                if (rate_) want = std::min<size_t>(want, std::max<size_t>(rate_ / 50, 1));
                if (cut) want = std::min(want, cut - moved);
                ssize_t n = ::recv(p[k].fd, buf, want, 0);
                if (n <= 0) {
                    open = false;
                    break;
                }
                int to = k == 0 ? out : in;
                for (ssize_t done = 0; done < n;) {
                    ssize_t w = ::send(to, buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
                    if (w <= 0) {
                        open = false;
                        break;
                    }
                    done += w;
                }
                moved += static_cast<size_t>(n);
                if (cut && moved >= cut) {
                    ++cuts_;
                    open = false;
                    was_cut = true;
                }
                if (rate_) {
                    auto due = start + std::chrono::microseconds(moved * 1000000 / rate_);
                    std::this_thread::sleep_until(due);
                }
            }
        }
        track(-1);
        if (was_cut) {
            // A reset on both sides, as a broken line gives.
            linger l{1, 0};
            ::setsockopt(in, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            ::setsockopt(out, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(in);
    }

    int target_;
    std::function<size_t(int)> cut_for_;
    size_t rate_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> cuts_{0};
    std::atomic<int> open_{0};
    std::atomic<int> most_{0};
    std::mutex lock_;
    std::vector<std::thread> pipes_;
    std::thread acceptor_;
};

}  // namespace vornd::e2e
