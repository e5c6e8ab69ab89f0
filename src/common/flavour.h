// SPDX-License-Identifier: GPL-2.0-or-later
// The flavour letters of FTN mail: immediate, crash, direct, normal ("o" for netmail,
// "f" for flow files) and hold, in upper or lower case.
#pragma once

namespace vornd {

// Every flavour, from most urgent to least.
inline constexpr const char flavour_order[] = "IiCcDdOoFfHh";

// The flavour letters of a flow file's extension (".flo", ".clo"...).
inline constexpr const char flow_flavours[] = "icdfhICDFH";

// Rank of a flavour in flavour_order (0 first); none and unknown letters rank last.
int flavour_rank(char flavour);
// The better of two flavours; on a tie the one already held.
char better_flavour(char held, char candidate);

}  // namespace vornd
