// SPDX-License-Identifier: GPL-2.0-or-later
// Transfer rates as written in limit-rate and -bw ("-", 1000, 10k, 2M, 50%) and their
// text form, and the names of the address types.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vornd {

// "-" gives 0; a number with an optional k/K (x1024), m/M (x1048576) or % (stored
// negated). Null, with `rest` set to the text after the number, on a syntax error.
std::optional<long> parse_rate(std::string_view word, std::string& rest);

// 0 "-", -P "P%", a multiple of 1048576 "NM", a multiple of 1024 (from 1024 up) "Nk",
// anything else "N".
std::string format_rate(long rate);

// "all", "secure", "unsecure", "listed", "unlisted", or "???".
const char* address_type_name(int type);

// The bit set named by the word (ignoring case), or 0 when it names none.
int parse_address_type(std::string_view word);

}  // namespace vornd
