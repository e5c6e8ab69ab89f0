// SPDX-License-Identifier: GPL-2.0-or-later
// Busy and call flags: the only lock between sessions, in this process or another
// that shares the outbound. A flag is a file created exclusively next to the node's
// mail (".bsy" while a session runs, ".csy" while a call is set up); holding it means
// owning the node until it is removed. The process keeps a table of the flags it
// holds, touches them twice within `kill-old-bsy` (at least once a minute), and
// removes them all at exit. A flag this process holds is never taken for stale here.
//
// Threads: every function may be called from any thread. The table of held flags
// (outbound/held_flags.h) is hashed and locked only for each look-up or change; the
// file operations on one flag take turns under a lock of that flag's path, so sessions
// on different nodes never wait for each other.
#pragma once
#include <string>

#include "common/address.h"

namespace vornd {

struct config_set;

// Who takes a flag: an answered session applies `kill-old-bsy` to a flag in its way
// at once, as the outbound scan would.
enum class bsy_role { calling, answering };

// Creates the flag ('b' busy, 'c' call) holding this process's id; 1 when this
// process now holds it, 0 when it exists, cannot be made or the domain is unknown.
// An existing flag gives way once (removed with a log line, then made anew) when
// `local-outbound` is on and its process no longer runs, or, answering, when it is
// older than `kill-old-bsy`.
int bsy_add(const ftn_address& addr, char kind, const config_set& cfg,
            bsy_role role = bsy_role::calling);

// A flag met in an outbound scan, for `addr`: removes it when it is stale (older than
// `kill-old-bsy`, logged "found old %s file for %s"; or, with `local-outbound`, left
// by a process that no longer runs). True when it was removed. A flag this process
// holds is never stale.
bool bsy_remove_stale(const std::string& path, const ftn_address& addr, const config_set& cfg);

// A live flag met in an outbound scan that keeps `addr` from being called: unless this
// process holds it, logs "%s is busy: %s held by process %s" at level 4, once for each
// flag (the same file met at later scans is not logged again).
void bsy_report_held(const std::string& path, const ftn_address& addr);

// With `local-outbound`: removes every flag of the outbound trees whose process no
// longer runs (start-up). Does nothing otherwise.
void bsy_sweep_ended(const config_set& cfg);

// Starts the thread that touches the held flags on time, whatever the sessions do;
// it sleeps while no flag is held and is ended by bsy_remove_all. False when the
// thread cannot be started (the session loop still touches).
bool bsy_start_keeper();

// 1 when no such flag exists, 0 when it does or the domain is unknown. Only a hint:
// the answer may change before bsy_add.
int bsy_test(const ftn_address& addr, char kind, const config_set& cfg);

// Releases a flag this process holds: deletes the file and, with `deletedirs`, the
// point and zone directories left empty. Directories that bsy_add created for the
// flag go too when nothing else has come to use them.
void bsy_remove(const ftn_address& addr, char kind, const config_set& cfg);

// Refreshes the modification time of every held flag, once the touch interval (half
// of `kill-old-bsy`, at most 60 seconds, at least 1) has passed since the last touch.
void bsy_touch(const config_set& cfg);

// Ends the keeper thread and removes every flag this process holds (the exit
// sequence, after the sessions have stopped). The form without a configuration uses the current one, or the paths the
// flags were made with when none is current.
void bsy_remove_all(const config_set& cfg);
void bsy_remove_all();

}  // namespace vornd
