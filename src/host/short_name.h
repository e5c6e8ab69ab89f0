// SPDX-License-Identifier: GPL-2.0-or-later
// The short (8.3) form of a path, for commands that ask for it. This system has no
// short names: the call always fails, with ENOSYS.
#pragma once
#include <string>

namespace vornd {

// 0 with the short form in `out`, or -1 with errno set.
int short_path_name(const std::string& path, std::string& out);

}  // namespace vornd
