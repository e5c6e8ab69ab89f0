// SPDX-License-Identifier: GPL-2.0-or-later
// A descriptor that one thread makes readable to wake another that waits in poll():
// an eventfd, close-on-exec and non-blocking. Owned for the life of the object.
//
// Threads: signal() and drain() may be called from any thread at any time.
// Errors: when the descriptor cannot be made, fd() is -1 (poll() then ignores it)
// and signal() / drain() do nothing.
#pragma once

namespace vornd {

class wakeup_fd {
public:
    wakeup_fd();
    ~wakeup_fd();
    wakeup_fd(const wakeup_fd&) = delete;
    wakeup_fd& operator=(const wakeup_fd&) = delete;

    int fd() const { return fd_; }
    // Makes the descriptor readable (however often, until the next drain).
    void signal();
    // Makes it unreadable again.
    void drain();

private:
    int fd_ = -1;
};

}  // namespace vornd
