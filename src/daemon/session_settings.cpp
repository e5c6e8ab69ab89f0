// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon/session_settings.h"

#include "daemon/options.h"

namespace vornd {

// Builds the settings for a new session from the current command-line options and the number
// stored here, which is 0 until one is stored.
std::atomic<unsigned> accept_random{0};

session_settings current_session_settings()
{
    const run_options& opts = current_options();
    session_settings settings;
    settings.no_cram_md5 = opts.no_cram_md5;
    settings.no_crypt = opts.no_crypt;
    settings.accept_random = accept_random.load();
    return settings;
}

}  // namespace vornd
