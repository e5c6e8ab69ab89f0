// Minimal bodies for the handlers and steps whose own files are not written yet. Each
// does the least the protocol allows: lines are logged, files offered to us are
// skipped (they stay with the sender), nothing is offered. A file that defines one of
// these for real removes it from here.

#include <cinttypes>

#include "common/words.h"
#include "config/config_set.h"
#include "config/nodes.h"
#include "log/log.h"
#include "process/options.h"
#include "protocol/frames.h"
#include "protocol/handlers.h"
#include "protocol/session.h"
#include "protocol/steps.h"

namespace vornd {

// --- receiving files

int handle_M_FILE(session_state& s, const char* text, size_t len, const config_set&)
{
    message_args args;
    if (!parse_message_args(4, std::string_view(text, len), "M_FILE", s, args)) return 0;
    write_log(2, "skipping %s (non-destructive)", args.words[0].c_str());
    queue_message_format(s, M_SKIP, "%s %s %s", args.words[0].c_str(), args.words[1].c_str(),
                         args.words[2].c_str());
    return 1;
}

int handle_M_EOB(session_state& s, const char*, size_t, const config_set&)
{
    s.peer_eob_received = true;
    s.remote_freq_count = 0;
    return 1;
}

int receive_data_frame(session_state&, const unsigned char*, size_t, const config_set&)
{
    return 1;
}

int interrupt_receive(session_state& s, const config_set&)
{
    s.in = transfer_file();
    return 0;
}

// --- after the batch and the session

void process_received_files(session_state& s, const config_set&)
{
    s.received_files.clear();
}

void remove_session_partials(session_state&, const config_set&) {}

void write_history(bool, session_state&, const config_set&) {}

void run_delayed_events(std::vector<delayed_event>& events)
{
    events.clear();
}

}  // namespace vornd
