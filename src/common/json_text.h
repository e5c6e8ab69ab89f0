// SPDX-License-Identifier: GPL-2.0-or-later
// JSON string literals for the programs' machine-readable output. Any byte goes in
// safely: quotes and backslashes are escaped, and control characters and bytes
// outside printable ASCII become \u00XX escapes, so a name from disk or from a peer
// can neither end the string nor break a line.
#pragma once
#include <string>
#include <string_view>

namespace vornd {

// `text` as a quoted JSON string.
std::string json_string(std::string_view text);

}  // namespace vornd
