// SPDX-License-Identifier: GPL-2.0-or-later
#include "common/unique_fd.h"

#include <unistd.h>

namespace vornd {

void unique_fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

}  // namespace vornd
