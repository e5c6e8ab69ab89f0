// The call from completion into the layers above it: what happens once a received
// file is in the inbound (its flag and command events, the answer to a request).
// Start-up installs the body before the first session begins; without one, nothing
// happens to an arrived file.
//
// Threads: install once, before any session thread starts; sessions only read it.
#pragma once
#include <string>

namespace vornd {

struct session_state;
struct config_set;

using arrival_hook = void (*)(session_state& s, const std::string& path, const config_set& cfg);

void install_arrival_hook(arrival_hook hook);

// Runs the installed hook for the file now at `path`.
void announce_arrival(session_state& s, const std::string& path, const config_set& cfg);

}  // namespace vornd
