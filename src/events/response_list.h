// SPDX-License-Identifier: GPL-2.0-or-later
// The response list a request processor writes: one file per line, its first
// character the predictor and the rest up to the first white space the file's path.
// "+" sends the file and leaves it, "=" deletes it once the peer confirmed it, "-"
// deletes it at the end of the session whether sent or not; other lines are skipped.
#pragma once
#include <string>

#include "common/address.h"
#include "outbound/queue.h"

namespace vornd {

struct config_set;

// Appends every listed file to the end of `queue` for `remote` (the remote's first
// address) with flavour h and no kind. Logs "parse_response: %s: %s" at level 1 when
// the list cannot be opened, and "SRIF response file is empty" at level 3 when it
// names no file. A line longer than 259 characters is skipped whole.
void parse_response(ftn_queue& queue, const std::string& response_path,
                    const ftn_address& remote, const config_set& cfg);

}  // namespace vornd
