// SPDX-License-Identifier: GPL-2.0-or-later
// Internal checks: a failed check logs "%s: %i: %s: assertion failed" as fatal with
// the source name, the line and the condition, which ends the process.
#pragma once

namespace vornd {

[[noreturn]] void assertion_failed(const char* source, int line, const char* condition);

}  // namespace vornd

#define VORND_CHECK(source, cond) \
    ((cond) ? (void)0 : ::vornd::assertion_failed((source), __LINE__, #cond))
