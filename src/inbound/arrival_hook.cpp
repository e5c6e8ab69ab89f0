/*
 * Keeps one hook for the whole process in a plain pointer; a later install replaces it, null
 * removes it.
 */
#include "inbound/arrival_hook.h"

namespace vornd {

namespace {
arrival_hook installed = nullptr;
}

void install_arrival_hook(arrival_hook hook) { installed = hook; }

void announce_arrival(session_state& s, const std::string& path, const config_set& cfg)
{
    if (installed) installed(s, path, cfg);
}

}  // namespace vornd
