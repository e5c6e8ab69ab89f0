// SPDX-License-Identifier: GPL-2.0-or-later
// Writing the response list for a plan: "+PATH" for each public file (sent and left in
// place), and "-PATH" for the copies made for this request alone (the file list as
// "FILES.TXT" and the notice as "FREQ.TXT"), which the daemon deletes after the
// session. The copies go to a new directory under the cache directory's "out";
// directories there that are over two days old are swept away at each run.
#pragma once
#include <ctime>
#include <string>

#include "freq/answer.h"
#include "freq/freq_config.h"

namespace vornd::freq {

// False and a message when the response list, or a copy it names, cannot be written;
// the response list then names what could be written.
bool write_response(const freq_config& cfg, const answer_plan& plan,
                    const std::string& response_path, std::string& error);

// Removes the copies' directories under "out" last changed before `before`.
void sweep_copies(const freq_config& cfg, std::time_t before);

}  // namespace vornd::freq
