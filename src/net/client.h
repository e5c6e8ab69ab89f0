// The client manager: keeps the outbound queue scanned and calls the nodes that have
// something waiting, one call thread per node.
#pragma once

namespace vornd {

// Thread body (started through branch, or called in the main thread); the argument
// is ignored. Clears client_manager_marker as its last act.
void clientmgr(void* arg);

}  // namespace vornd
