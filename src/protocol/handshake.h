// SPDX-License-Identifier: GPL-2.0-or-later
// The opening of a session: the M_NUL lines both sides send first (the banner) and the
// reading of the peer's M_NUL lines (its version and options), M_ERR and M_BSY. The
// option lines are in protocol/option_lines.h, the end of the login in
// protocol/login.h; the handlers themselves are declared in protocol/handlers.h.
#pragma once
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornd {

struct session_state;
struct config_set;

// Queues the opening messages (the challenge, SYS, ZYZ, LOC, NDL, TIME, VER, M_ADR
// and the calling side's option line); always 1.
int send_banner(session_state& s, const config_set& cfg);

// The TIME text of the banner for the moment `when`: "Sun,  1 Jan 2023 10:00:00 +0200",
// the offset from `tzoff` (seconds) when set, else from the local time zone.
std::string banner_time(std::time_t when, std::optional<long> tzoff);

// True when the text after "VER " names a peer version with the broken NR handling.
bool version_has_nr_bug(std::string_view version);

}  // namespace vornd
