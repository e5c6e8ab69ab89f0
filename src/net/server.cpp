#include "net/server.h"

#include "process/startup.h"

namespace vornd {

// Placeholder until the server manager lands: ends at once.
void servmgr() { server_manager_marker = 0; }

}  // namespace vornd
