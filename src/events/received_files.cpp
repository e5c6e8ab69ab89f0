// A minimal body until file requests and events on arrival are built here: the list is
// emptied, nothing is answered and nothing is run, so every file offered as a request
// stays unanswered and the peer's batch ends normally.
#include "events/received_files.h"

#include "protocol/session.h"

namespace vornd {

void process_received_files(session_state& s, const config_set&)
{
    s.received_files.clear();
}

}  // namespace vornd
