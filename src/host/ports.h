// SPDX-License-Identifier: GPL-2.0-or-later
// Whether the system knows a TCP service: a name from the services database or a port
// number. Safe from any thread.
#pragma once

namespace vornd {

// 0 when `service` names a TCP port here, else the resolver's error code (its text
// from gai_strerror).
int find_tcp_service(const char* service);

}  // namespace vornd
