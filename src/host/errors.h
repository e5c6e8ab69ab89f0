// SPDX-License-Identifier: GPL-2.0-or-later
// The text of a system or socket error code for the log.
#pragma once

namespace vornd {

// The system's description of an errno value, in one line. The text stays valid
// until the process ends; the caller never releases it. Safe from any thread.
const char* system_error_text(int code);

}  // namespace vornd
