// SPDX-License-Identifier: GPL-2.0-or-later
// Whether a process of this host is still running, for files that name their writer
// by its process id.
#pragma once

namespace vornd {

// True while a process with this id exists on this host (a zombie counts, and so does
// a process this one may not signal). False for ids that cannot be processes (0 and
// below).
bool process_running(long pid);

}  // namespace vornd
