// A minimal body until the binary log and the history file are built here: nothing is
// written.
#include "events/history.h"

namespace vornd {

void write_history(bool, session_state&, const config_set&) {}

}  // namespace vornd
