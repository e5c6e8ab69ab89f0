// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/handlers.h"

#include "protocol/messages.h"

namespace vornd {

namespace {

// Maps a message type to its handler by position, so the entries must stay in the numeric order of
// the message types.
constexpr message_handler handlers[message_type_count] = {
    handle_M_NUL,  handle_M_ADR, handle_M_PWD, handle_M_FILE, handle_M_OK,  handle_M_EOB,
    handle_M_GOT,  handle_M_ERR, handle_M_BSY, handle_M_GET,  handle_M_SKIP,
};

}  // namespace

message_handler handler_for(int type)
{
    return handlers[type];
}

}  // namespace vornd
