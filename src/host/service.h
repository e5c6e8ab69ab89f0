// SPDX-License-Identifier: GPL-2.0-or-later
// What the service-manager integration comes to on this platform: there is no service
// manager, so the process never runs as a service and start-up refuses every service
// command. There is no tray icon or console window to decorate either.
#pragma once

namespace vornd {

// Always false here.
bool is_running_as_service();

// 1: the process was not started by a service manager and start-up goes on.
int tell_start_ntservice();

}  // namespace vornd
