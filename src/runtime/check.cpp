// SPDX-License-Identifier: GPL-2.0-or-later
#include "runtime/check.h"

#include <cstdlib>

#include "log/log.h"

namespace vornd {

// Passes the failed check to write_fatal, which must not return, since this function is declared
// noreturn.
void assertion_failed(const char* source, int line, const char* condition) {
    write_fatal("%s: %i: %s: assertion failed", source, line, condition);
}

}  // namespace vornd
