// SPDX-License-Identifier: GPL-2.0-or-later
// Free space of the file system that holds a directory.
#pragma once
#include <cstdint>
#include <string>

namespace vornd {

// Means "too much to count, or unknown": callers treat it as enough room.
inline constexpr std::uint32_t getfree_unknown = 4294967295u;

// The space available to this user on the file system holding `path`, in KiB;
// getfree_unknown when it is 4 TiB or more (logged at level 6) or cannot be queried
// (logged at level 1).
std::uint32_t getfree(const std::string& path);

// The KiB figure for `blocks` free blocks of `block_size` bytes, with the same cap.
std::uint32_t free_space_kib(std::uint64_t blocks, std::uint64_t block_size);

}  // namespace vornd
