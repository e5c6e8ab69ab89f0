// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon/sockets_layer.h"

namespace vornd {

int sock_init() { return 0; }
void sock_deinit() {}

}  // namespace vornd
