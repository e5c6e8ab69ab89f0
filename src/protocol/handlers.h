// The message handler table. The receive step calls the handler of each incoming
// message's type with the text (terminated in memory right after its last byte) and
// its length; a handler returns 0 to end the session and any other value to go on.
// Each handler lives with the part of the protocol it belongs to and is entered in the
// table in handlers.cpp.
#pragma once
#include <cstddef>

namespace vornd {

struct session_state;
struct config_set;

using message_handler = int (*)(session_state& s, const char* text, size_t len,
                                const config_set& cfg);

// The handler for a type 0..10.
message_handler handler_for(int type);

}  // namespace vornd
