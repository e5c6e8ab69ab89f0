// SPDX-License-Identifier: GPL-2.0-or-later
// Flag files: empty files whose presence tells another program that there is work.
#pragma once
#include <string>

namespace vornd {

// Creates the flag empty and exclusively, or sets its times to now when it exists, so
// that of several sessions raising one flag at once one creates it and the others
// touch it. A flag that can be neither made nor touched is logged at level 1.
void raise_flag(const std::string& path);

}  // namespace vornd
