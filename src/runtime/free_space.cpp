// SPDX-License-Identifier: GPL-2.0-or-later
#include "runtime/free_space.h"

#include <cerrno>

#include "host/disk.h"
#include "log/log.h"

namespace vornd {

// Turns a file system's block figures into a KiB count that fits 32 bits. getfree queries them and
// leaves the arithmetic to free_space_kib; a failed query and an oversized result both give
// getfree_unknown.
std::uint32_t getfree(const std::string& path) {
    std::uint64_t blocks = 0, block_size = 0;
    if (file_system_space(path, blocks, block_size) != 0) {
        write_log(1, "GetDiskFreeSpace error: return code = %lu", static_cast<unsigned long>(errno));
        return getfree_unknown;
    }
    return free_space_kib(blocks, block_size);
}

std::uint32_t free_space_kib(std::uint64_t blocks, std::uint64_t block_size) {
    // The product of two 64-bit values can need up to 128 bits.
    const unsigned __int128 bytes = static_cast<unsigned __int128>(blocks) * block_size;
    const unsigned __int128 high = bytes >> 32;
    // high counts whole 4 GiB units. 1024 of them are 2^32 KiB, one more than the result can hold.
    if (high > 1023) {
        const unsigned long shown = high > 0xFFFFFFFFu ? 0xFFFFFFFFul : static_cast<unsigned long>(high);
        write_log(6, "GetDiskFreeSpaceEx() returns too big value (%lu*2^32) and getfree() is return ULONG_MAX (%lu)",
                  shown, static_cast<unsigned long>(getfree_unknown));
        return getfree_unknown;
    }
    return static_cast<std::uint32_t>(bytes >> 10);
}

}  // namespace vornd
