// SPDX-License-Identifier: GPL-2.0-or-later
// The macros of an `exec` command template, filled from the received file and the
// session: *F the checked file path, *N its short form, *A0..*A9, *A@, *A* and *A
// followed by another character the accepted remote addresses, *P protected, *L
// listed, *H the remote's host. Letters are taken without regard to case. *S (the
// request information file) is filled by the file-request processing before this.
//
// A text from the peer reaches a command line only in the safe set of characters
// (letters, digits and ".\-_:/@"): a file path outside it becomes "-" and a command
// that uses it is not run; an address outside it is given in numeric form; a host
// name outside it (or starting with "-") falls back to the numeric IP address.
#pragma once
#include <string>
#include <string_view>

#include "common/address.h"

namespace vornd {

struct event_peer;

// Every character is a letter, a digit or one of ".\-_:/@"; false for an empty text.
bool is_safe_name(std::string_view text);

// The text form of an address, or the same without its domain when
// that text leaves the safe set.
std::string command_address_text(const ftn_address& addr);

// The host name when it is safe and does not start with "-", else the numeric IP
// address when it is safe, else "-".
std::string command_host_text(const event_peer& peer);

struct expanded_command {
    std::string text;
    bool aborted = false;  // the unsafe file path was used: the command must not run
};

// Fills the macros of `templ` for the received file `path`. Logs "Invalid filename
// (%s) received!" at level 4 for an unsafe path; the first *N in the life of the
// process logs that this system has no short names, later ones use the checked name
// silently.
expanded_command expand_command(std::string_view templ, const std::string& path,
                                const event_peer& peer);

}  // namespace vornd
