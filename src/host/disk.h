// SPDX-License-Identifier: GPL-2.0-or-later
// What the file system holding a directory says about its free space.
#pragma once
#include <cstdint>
#include <string>

namespace vornd {

// The blocks available to this user and their size: 0, or -1 with errno set.
int file_system_space(const std::string& path, std::uint64_t& blocks, std::uint64_t& block_size);

}  // namespace vornd
