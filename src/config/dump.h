// The configuration listing of -d: every keyword in table order with the value the
// program holds after the load. Secrets (passwords, the account part of proxy and
// socks) are shown as "***".
#pragma once
#include <cstdio>

namespace vornd {

struct config_set;

void dump_config(std::FILE* out, const config_set& cfg);

}  // namespace vornd
