// SPDX-License-Identifier: GPL-2.0-or-later
// Reading a file a stranger may have written: at most a given number of bytes, without
// blocking on a FIFO and without taking a terminal.
#pragma once
#include <cstddef>
#include <string>

namespace vornd::freq {

// Reads at most `limit` bytes of the file into `out`; false (errno set) on failure.
bool read_bounded(const std::string& path, std::size_t limit, std::string& out);

}  // namespace vornd::freq
