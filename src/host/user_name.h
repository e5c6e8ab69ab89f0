// SPDX-License-Identifier: GPL-2.0-or-later
// The name of the user this process runs as, for messages about what it may not do.
#pragma once
#include <string>

namespace vornd {

// The login name of the effective user, or its number when it has no name.
std::string this_user_name();

}  // namespace vornd
