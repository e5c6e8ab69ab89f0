// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/terminal.h"

#include <unistd.h>

namespace vornd {

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace vornd
