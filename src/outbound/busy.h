// Busy and call flags: the only lock between sessions, in this process or another
// that shares the outbound.
#pragma once

namespace vornd {

// Removes every busy and call flag this process holds (from the shutdown sequence).
void bsy_remove_all();

}  // namespace vornd
