// SPDX-License-Identifier: GPL-2.0-or-later
// The load step that turns a configuration's TLS settings into the contexts its
// sessions use: the answering side's certificate chain and key (the key file is
// refused when others than the daemon's user may read it) and the calling side's
// trusted authorities. Start-up installs it with set_config_finish_step, so that a
// bad certificate or key fails the load like any other configuration error: at
// start the process does not start, on a reload the running configuration stays.
#pragma once
#include "common/outcome.h"

namespace vornd {

struct config_set;

// Fills in `work.tls`. A failure says ("TLS: " and the reason) which file is wrong and
// how; nothing is logged here.
outcome build_tls_settings(config_set& work);

}  // namespace vornd
