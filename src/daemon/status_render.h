// SPDX-License-Identifier: GPL-2.0-or-later
// The three bodies the status listener serves, each from one snapshot: the Prometheus
// text format (version 0.0.4), the JSON document (described in docs/status.md) and the
// HTML page (HTML5, no script, reloads itself every 10 seconds, inline SVG charts).
// Every text that came from a peer or from disk is escaped for its format.
//
// Threads: any; pure functions of the snapshot.
#pragma once
#include <string>

#include "daemon/status_data.h"

namespace vornd {

std::string render_metrics(const status_snapshot& s);
std::string render_json(const status_snapshot& s);
std::string render_page(const status_snapshot& s);

}  // namespace vornd
