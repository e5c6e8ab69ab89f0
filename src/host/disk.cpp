// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/disk.h"

#include <sys/statvfs.h>

namespace vornd {

// Asks statvfs for free space as a block count and a unit; on failure both outputs stay untouched.
int file_system_space(const std::string& path, std::uint64_t& blocks, std::uint64_t& block_size) {
    struct statvfs fs;
    if (statvfs(path.c_str(), &fs) != 0) return -1;
    // Leaves out blocks reserved for root. f_frsize is the unit of this count: 1000 blocks of 4096
    // are 4096000 bytes.
    blocks = fs.f_bavail;
    block_size = fs.f_frsize;
    return 0;
}

}  // namespace vornd
