// The server manager: listens on the configured port, starts a session thread for
// each accepted connection and reloads the configuration when its files change.
#pragma once

namespace vornd {

// Runs in the main thread until the manager ends (exit_flag or a failed cycle);
// clears server_manager_marker as its last act.
void servmgr();

}  // namespace vornd
