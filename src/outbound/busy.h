// Busy and call flags: the only lock between sessions, in this process or another
// that shares the outbound. A flag is a file created exclusively next to the node's
// mail (".bsy" while a session runs, ".csy" while a call is set up); holding it means
// owning the node until it is removed. The process keeps a table of the flags it
// holds, touches them every minute, and removes them all at exit.
#pragma once
#include "common/address.h"

namespace vornd {

struct config_set;

// Creates the flag ('b' busy, 'c' call) holding this process's id; 1 when this
// process now holds it, 0 when it exists, cannot be made or the domain is unknown.
int bsy_add(const ftn_address& addr, char kind, const config_set& cfg);

// 1 when no such flag exists, 0 when it does or the domain is unknown. Only a hint:
// the answer may change before bsy_add.
int bsy_test(const ftn_address& addr, char kind, const config_set& cfg);

// Releases a flag this process holds: deletes the file and, with `deletedirs`, the
// point and zone directories left empty. Directories that bsy_add created for the
// flag go too when nothing else has come to use them.
void bsy_remove(const ftn_address& addr, char kind, const config_set& cfg);

// Refreshes the modification time of every held flag, at most once a minute.
void bsy_touch(const config_set& cfg);

// Removes every flag this process holds (the exit sequence, after the sessions have
// stopped). The form without a configuration uses the current one, or the paths the
// flags were made with when none is current.
void bsy_remove_all(const config_set& cfg);
void bsy_remove_all();

}  // namespace vornd
