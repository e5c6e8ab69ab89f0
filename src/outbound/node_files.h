// SPDX-License-Identifier: GPL-2.0-or-later
// The small per-node files of the outbound, named by the node's outbound name: the
// hold file (".hld", the time before which the node is not called), the try file
// (".try", counts of good and failed calls and the last call's message) and polls
// (an empty flow file that makes the node due for a call).
#pragma once
#include <ctime>
#include <cstdint>
#include <optional>
#include <string>

#include "common/address.h"

namespace vornd {

struct config_set;

// The path of the node's file with extension `ext` (".hld", ".try", ".flo"...): its
// outbound name plus the extension; empty when the domain is not configured.
std::string node_file_path(const ftn_address& addr, const char* ext, const config_set& cfg);

// The time a hold file holds, read without changing anything: 0 when it holds no
// number; none when it cannot be read.
std::optional<std::int32_t> read_hold_file(const std::string& path);

// Reads a hold file found by the scan into the node's hold-until mark; a hold that
// has passed (or holds no number) is cleared and its file deleted.
void read_hold(const ftn_address& addr, const std::string& path, const config_set& cfg);

// Holds the node until `until`: logs it, writes the hold file and sets the mark. A time
// beyond the 32-bit hold mark is held at the mark's largest value.
void hold_node(const ftn_address& addr, std::time_t until, const config_set& cfg);

struct try_counters {
    unsigned good = 0;    // good calls, modulo 65536
    unsigned failed = 0;  // failed calls in a row
};
// The counters of the node's try file; both 0 when it is missing or short.
try_counters read_try(const ftn_address& addr, const config_set& cfg);

// A try file read whole, without changing anything: the counters and the last call's
// message. None when the file is missing; counters 0 when it is short.
struct try_record {
    try_counters counters;
    std::string message;
};
std::optional<try_record> read_try_file(const std::string& path);

// Records a failed call (and holds the node after `try` failures in a row) or a good
// one, with the call's message (cut to 255 bytes). Nothing when `try` is 0.
void bad_try(const ftn_address& addr, const std::string& message, const config_set& cfg);
void good_try(const ftn_address& addr, const std::string& message, const config_set& cfg);

// Lets the node be called again: removes its hold file and its try file, and clears
// the hold mark. Logs "releasing %s" at level 2. False when the domain is unknown or
// a file could not be removed (errno set; a missing file is no failure).
bool release_node(const ftn_address& addr, const config_set& cfg);

// Makes an empty flow file of the flavour (".ilo", ".clo", ".dlo", ".flo", ".hlo";
// anything else ".flo"). 1 when the poll exists or was made, 0 on failure.
int create_poll(const ftn_address& addr, char flavour, const config_set& cfg);

// The -P switch: parses and completes the address, adds a node with the host list
// "*" when it is not in the table, and creates a direct poll. 0 when the text is not
// an address; otherwise as create_poll.
int poll_node(const char* text, const config_set& cfg);

}  // namespace vornd
