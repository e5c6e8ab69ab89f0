// SPDX-License-Identifier: GPL-2.0-or-later
// One node of the outbound listing (outbound/listing.h) as a JSON object, the same for
// vornd-queue --json and the status listener's /status.json.
#pragma once
#include <ctime>
#include <string>

#include "outbound/listing.h"

namespace vornd {

// With `with_files` the object ends with "list", every file waiting.
std::string node_queue_json(const node_queue& q, std::time_t now, bool with_files);

}  // namespace vornd
