// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/session_state.h"

namespace vornd {

session_state::session_state() = default;
session_state::~session_state() = default;

}  // namespace vornd
