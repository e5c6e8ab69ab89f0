// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/short_name.h"

#include <cerrno>

namespace vornd {

// Fails without reading the path or writing the output string.
int short_path_name(const std::string&, std::string&)
{
    errno = ENOSYS;
    return -1;
}

}  // namespace vornd
