// SPDX-License-Identifier: GPL-2.0-or-later
// File requests answered by an external request processor through a Standard
// Request Information File: an `exec` entry whose command holds *S is a processor.
// For a received request it gets the information file (the outbound name of the
// remote's first address plus ".srf") and writes a response list (".rsp") that is
// read into the session's queue; both files are gone once the request is answered.
//
// Threads: the session's thread. The busy flags keep two sessions for one address
// apart, so the two file names are never shared.
#pragma once
#include <string>
#include <string_view>

#include "common/address.h"

namespace vornd {

struct config_set;
struct event_context;
struct event_peer;

struct srif_paths {
    std::string srif;      // outbound name + ".srf"
    std::string response;  // outbound name + ".rsp"
};

// False when the address has no outbound name (its domain has no outbound).
bool mksrifpaths(const ftn_address& addr, srif_paths& out, const config_set& cfg);

// The Sysop line's text: the announced name with every control character dropped.
std::string srif_sysop_text(std::string_view announced);

// Writes the information file (replacing an old one): Sysop, one AKA line per
// accepted address, Baud, Time, RequestList, ResponseList, RemoteStatus,
// SystemStatus, CallerID (the host text the command macros use) and SessionType.
// False when the file cannot be written.
bool write_srif(const std::string& srif_path, const event_peer& peer,
                const std::string& request_path, const std::string& response_path);

// Runs every `exec` entry matching the received file, in order. An ordinary command
// goes to event_run. A processor: unless `announced` (the remote announced requests
// still to come), the file is kept once in the context's received-files list for the
// end of the batch (when that list already holds 256 files, it is answered now);
// otherwise it is answered now: the information file written, the processor run, the
// request file deleted (unless the processor was not run for an unsafe name) and the
// response list read into the context's queue. Logs "mksrifpaths: error" or
// "srif_fill: error" at level 1 when the files cannot be named or written.
void srif_fill(event_context& ctx, const std::string& path, bool announced,
               const config_set& cfg);

// Answers a file kept for the end of the batch: only its processors run, since its
// ordinary commands ran when it arrived.
void srif_answer_kept(event_context& ctx, const std::string& path, const config_set& cfg);

}  // namespace vornd
