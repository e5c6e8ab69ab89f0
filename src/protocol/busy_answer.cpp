// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/busy_answer.h"

#include "config/config_set.h"
#include "protocol/messages.h"
#include "protocol/handshake.h"
#include "protocol/session_state.h"

namespace vornd {

// Fills a local session through send_banner and queue_message and joins the queued frames in
// order. The two settings must be in place before send_banner runs, and the session is discarded
// on return.
std::string busy_answer(const config_set& cfg, const char* text)
{
    session_state s;
    s.settings.no_cram_md5 = true;
    s.hide_present = !cfg.aka_rules.empty();
    send_banner(s, cfg);
    queue_message(s, M_BSY, text, "");
    std::string bytes;
    for (const queued_message& m : s.message_queue)
        bytes.append(reinterpret_cast<const char*>(m.frame.data()), m.frame.size());
    return bytes;
}

}  // namespace vornd
