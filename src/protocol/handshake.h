// SPDX-License-Identifier: GPL-2.0-or-later
// The opening of a session: the M_NUL lines both sides send first, the reading of the
// peer's M_NUL lines, M_ERR, M_BSY and M_OK, the option decisions of both sides and
// complete_login, which ends the login and fixes the modes for the rest of the session.
// The handlers themselves are declared in protocol/handlers.h.
#pragma once
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornd {

struct session_state;
struct config_set;

// The words of a message text, separated by blank, tab, line feed and carriage return.
std::vector<std::string_view> message_words(std::string_view text);

// The copy of a peer's text that the log shows: control characters and backslashes
// become "\xHH".
std::string printable_text(std::string_view text);

// Queues the opening messages (the challenge, SYS, ZYZ, LOC, NDL, TIME, VER, M_ADR
// and the calling side's option line); always 1.
int send_banner(session_state& s, const config_set& cfg);

// The TIME text of the banner for the moment `when`: "Sun,  1 Jan 2023 10:00:00 +0200",
// the offset from `tzoff` (seconds) when set, else from the local time zone.
std::string banner_time(std::time_t when, std::optional<long> tzoff);

// The option lines: the calling side's in the banner, the answering side's after its
// verdict on the password ("OPT" followed by the options, each after one blank).
std::string calling_option_line(const session_state& s);
std::string answering_option_line(const session_state& s);

// True when the text after "VER " names a peer version with the broken NR handling.
bool version_has_nr_bug(std::string_view version);

// Builds the queue early and announces its size with "TRF" (and "FREQ" lines to a 1.0
// peer), unless something was skipped, prescan is off, or send-if-pwd holds back an
// incoming session that is not secure.
void send_traffic_info(session_state& s, const config_set& cfg);

// The answering side's option decisions once auth_state is set: CRYPT, ND and NR,
// then its option line, M_OK and complete_login. Gives what complete_login gives.
int answer_options(session_state& s, const config_set& cfg);

// Ends the login on both sides: the inbound, the queue, the ND/NR mode and CRYPT.
// Always 1.
int complete_login(session_state& s, const config_set& cfg);

}  // namespace vornd
