// SPDX-License-Identifier: GPL-2.0-or-later
// The configuration listing of -d: every keyword in table order with the value the
// program holds after the load. Secrets never appear: a set password is shown as "***"
// (a "-" stays "-"), and so is the password in the account part of proxy and socks.
#pragma once
#include <cstdio>
#include <string>
#include <string_view>

namespace vornd {

struct config_set;

void dump_config(std::FILE* out, const config_set& cfg);

// A `proxy` text with the password of its account masked: "server/user/***" or, for
// the NTLM form, "server/user/***/host/domain".
std::string masked_proxy(std::string_view proxy);
// A `socks` text with the password of its account masked: "server/user/***".
std::string masked_socks(std::string_view socks);

}  // namespace vornd
