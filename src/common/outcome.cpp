// SPDX-License-Identifier: GPL-2.0-or-later
#include "common/outcome.h"

#include <cerrno>

namespace vornd {

outcome outcome::failure(std::string text, int code) { return outcome(std::move(text), code); }

outcome outcome::errno_failure(std::string text) {
    // errno is copied first, before the string move or the constructor runs; `text` was built
    // before the call.
    const int code = errno;
    return outcome(std::move(text), code);
}

}  // namespace vornd
