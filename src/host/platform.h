// SPDX-License-Identifier: GPL-2.0-or-later
// The name of the platform this build runs on, as the version texts show it.
#pragma once

namespace vornd {

// "/" and the platform name: follows the version number in the version line, the start
// banner and the VER text a session sends.
inline constexpr const char platform_suffix[] = "/Linux";

}  // namespace vornd
