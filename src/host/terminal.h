// SPDX-License-Identifier: GPL-2.0-or-later
// Whether standard error is a terminal. Console lines that the next line overwrites
// (progress lines, and the blanks and carriage return that wipe them) make sense only
// on a terminal; to a journal or a pipe they are noise.
#pragma once

namespace vornd {

// Asked at every call (one system call), so a redirection counts at once; safe from
// any thread.
bool stderr_is_terminal();

}  // namespace vornd
