// The steps the session loop and its ending call in the other protocol, inbound, event
// and history files. Each is declared again in the header of the file that defines it;
// until that file exists, standins.cpp gives the step a minimal body.
#pragma once
#include <string>
#include <vector>

namespace vornd {

struct session_state;
struct config_set;
struct queue_entry;
struct ftn_address;

// Queues the opening messages; 0 skips the session loop.
int send_banner(session_state& s, const config_set& cfg);

// Offers the next file of `entry` (null while a flow file is open) with M_FILE; 1 when
// a file was offered, 0 when the entry gave nothing to send.
int start_file_transfer(session_state& s, queue_entry* entry, const config_set& cfg);

// Stops receiving the file in `in`; a non-empty partial stays for a resume. Gives 0.
int interrupt_receive(session_state& s, const config_set& cfg);

// Writes (non-empty text) or removes (empty text) the ND status file of `addr`.
int ND_set_status(const char* text, const ftn_address& addr, session_state& s,
                  const config_set& cfg);

}  // namespace vornd
