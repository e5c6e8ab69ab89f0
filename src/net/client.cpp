#include "net/client.h"

#include "process/startup.h"

namespace vornd {

// Placeholder until the client manager lands: ends at once.
void clientmgr(void*) { client_manager_marker = 0; }

}  // namespace vornd
