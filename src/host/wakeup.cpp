// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace vornd {

wakeup_fd::wakeup_fd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

wakeup_fd::~wakeup_fd() {
    if (fd_ >= 0) ::close(fd_);
}

void wakeup_fd::signal() {
    if (fd_ < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t rc = ::write(fd_, &one, sizeof one);  // full only after 2^64-1 signals
}

void wakeup_fd::drain() {
    if (fd_ < 0) return;
    uint64_t count = 0;
    [[maybe_unused]] ssize_t rc = ::read(fd_, &count, sizeof count);  // EAGAIN when not signalled
}

}  // namespace vornd
