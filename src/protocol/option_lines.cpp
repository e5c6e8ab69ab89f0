// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/option_lines.h"

#include "protocol/codec.h"
#include "protocol/session_state.h"

namespace vornd {

namespace {

// Builds the option lines from session flags: fixed words, then wanted modes, then the suffix of
// each codec whose method bit own_extras holds.
void append_extras(std::string& line, const handshake_state& s)
{
    for (const codec& k : codecs())
        if (s.own_extras & k.method) line += k.suffix;
}

}  // namespace

std::string calling_option_line(const session_state& s)
{
    std::string line = "OPT NDA EXTCMD";
    if (s.nr_flags & nr_wanted) line += " NR";
    if (s.nd_flags & nd_wanted) line += " ND";
    if (s.crypt_mode & crypt_wanted) line += " CRYPT";
    append_extras(line, s);
    return line;
}

std::string answering_option_line(const session_state& s)
{
    std::string line = "OPT EXTCMD";
    if (s.nr_flags & nr_wanted) line += " NR";
    if (s.nd_flags & nd_wanted) line += " ND";
    // NDA is sent when exactly one of the two ND bits, wanted and asked by the peer, is set.
    if (((s.nd_flags & nd_peer_asked) != 0) != ((s.nd_flags & nd_wanted) != 0)) line += " NDA";
    // Needs exactly these two bits; any further bit in crypt_mode leaves CRYPT out.
    if (s.crypt_mode == (crypt_wanted | crypt_peer_asked)) line += " CRYPT";
    append_extras(line, s);
    return line;
}

}  // namespace vornd
