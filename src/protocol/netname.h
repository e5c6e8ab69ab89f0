// SPDX-License-Identifier: GPL-2.0-or-later
// The name under which a file travels: fresh unique names for netmail packets and
// file requests, weekday extensions, the hashed names of 4D-layout arcmail, and the
// "\xHH" escapes that keep blanks, controls and backslashes off the wire.
#pragma once
#include <cstdint>
#include <string>

namespace vornd {

struct transfer_file;

// The net name of `file` (its kind, path and size count), at most 254 characters.
std::string make_netname(const transfer_file& file, bool aso);

// The name of an arcmail file of the 4D layout ("zone.net.node.point.ext") under the
// normal layout: eight hexadecimal digits of a hash of the address and the size, a
// dot and the extension. Empty when the name does not read that way.
std::string aso_arcmail_name(const std::string& name, uint64_t size);

// "0#1" style extensions: the digit 0..6 and "#" become the weekday "su".."sa".
void weekday_extension(std::string& name);

}  // namespace vornd
