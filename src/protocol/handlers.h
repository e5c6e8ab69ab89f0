// SPDX-License-Identifier: GPL-2.0-or-later
// The message handler table. The receive step calls the handler of each incoming
// message's type with the text (terminated in memory right after its last byte) and
// its length; a handler returns 0 to end the session and any other value to go on.
// Each handler lives with the part of the protocol it belongs to; handlers.cpp holds
// the table.
#pragma once
#include <cstddef>

namespace vornd {

struct session_state;
struct config_set;

using message_handler = int (*)(session_state& s, const char* text, size_t len,
                                const config_set& cfg);

// The handler for a type 0..10.
message_handler handler_for(int type);

// The handlers, by message.
int handle_M_NUL(session_state& s, const char* text, size_t len, const config_set& cfg);
int handle_M_ADR(session_state& s, const char* text, size_t len, const config_set& cfg);
int handle_M_PWD(session_state& s, const char* text, size_t len, const config_set& cfg);
int handle_M_FILE(session_state& s, const char* text, size_t len, const config_set& cfg);
int handle_M_OK(session_state& s, const char* text, size_t len, const config_set& cfg);
int handle_M_EOB(session_state& s, const char* text, size_t len, const config_set& cfg);
int handle_M_GOT(session_state& s, const char* text, size_t len, const config_set& cfg);
int handle_M_ERR(session_state& s, const char* text, size_t len, const config_set& cfg);
int handle_M_BSY(session_state& s, const char* text, size_t len, const config_set& cfg);
int handle_M_GET(session_state& s, const char* text, size_t len, const config_set& cfg);
int handle_M_SKIP(session_state& s, const char* text, size_t len, const config_set& cfg);

}  // namespace vornd
