// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/service.h"

namespace vornd {

bool is_running_as_service() { return false; }

int tell_start_ntservice() { return 1; }

}  // namespace vornd
