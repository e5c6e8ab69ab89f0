// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/ports.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vornd {

// Resolves the service with no host name through getaddrinfo and keeps only the return code, since
// the address list is freed at once.
int find_tcp_service(const char* service) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* head = nullptr;
    const int rc = ::getaddrinfo(nullptr, service, &hints, &head);
    if (rc == 0) ::freeaddrinfo(head);
    return rc;
}

}  // namespace vornd
