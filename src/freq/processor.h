// SPDX-License-Identifier: GPL-2.0-or-later
// One run of the request processor: the configuration, the information file, the
// request list it names, the index, the plan and the response list. Writes one line to
// standard error: the summary of the answer, or why there is none. No password, the
// session's or a requested name's, is ever written.
#pragma once
#include <string>

namespace vornd::freq {

inline constexpr const char* default_config_path = "/etc/vornd/freq.conf";

// 0 when the response list was written, 1 when the information file or the response
// list failed, 2 when the configuration did.
int run_processor(const std::string& config_path, const std::string& srif_path);

}  // namespace vornd::freq
