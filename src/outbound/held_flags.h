// SPDX-License-Identifier: GPL-2.0-or-later
// The table of busy and call flags this process holds, shared by every session. A flag
// is found by the address and kind it was taken for, and by the file it is (device and
// inode), each in constant time whatever the number held. Beside the table, a fixed set
// of locks chosen by a hash of a flag's path orders what the threads of this process do
// with one flag file (make it, judge it stale, delete it); threads working on different
// flags seldom share one of these locks and never wait for each other's file operations.
//
// Threads: every function may be called from any thread. The table's own mutex is held
// only for the look-up or the change itself, never across a file operation or a log
// line; take a path lock before the table, never the other way round. The table lives
// for the whole process (it is never destroyed), so a thread that outlives the exit
// sequence still finds it whole.
#pragma once
#include <sys/types.h>

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/address.h"

namespace vornd {

// One flag this process holds.
struct held_flag {
    ftn_address address;
    char kind = 0;      // 'b' busy, 'c' call
    std::string path;   // the name it was made under
    dev_t device = 0;   // the file made, told apart from a later one of the same name
    ino_t inode = 0;
    // Directories created only to hold this flag, deepest first: removed with it when
    // they are empty, so that addresses a peer merely names leave nothing behind.
    std::vector<std::string> made_dirs;
    // The outermost directory on the way to the flag that its release may remove (a
    // zone or point directory); empty when the flag lies in the domain's outbound.
    std::string removable_dir;
};

// What a held flag is: for a walk over all of them.
struct held_flag_name {
    ftn_address address;
    char kind = 0;
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
};

// Locks the operations of this process on the flag file `path`.
std::unique_lock<std::mutex> lock_flag_path(const std::string& path);

// The lock of the directories below `dir`, by a hash of its name: taken shared while a
// flag is made in them, exclusively while a release removes them.
std::shared_mutex& flag_dir_lock(const std::string& dir);

// Enters a flag made under its path lock. An entry for the same address and kind (its
// file removed by someone else and made anew here) is replaced. True when the table was empty before.
bool enter_held_flag(held_flag flag);

// The path the flag of `address` and `kind` was made under; none when it is not held.
std::optional<std::string> held_flag_path(const ftn_address& address, char kind);

// Takes the flag of `address` and `kind` out of the table when it was made under
// `path`; none when no such flag is held.
std::optional<held_flag> take_held_flag(const ftn_address& address, char kind,
                                        const std::string& path);

// Every held flag, out of the table (the exit sequence).
std::vector<held_flag> take_all_held_flags();

// Whether the file (device, inode) is a flag this process holds.
bool holds_flag_file(dev_t device, ino_t inode);

// Whether the flag of `address` and `kind` is still held as the file (device, inode).
bool holds_flag(const ftn_address& address, char kind, dev_t device, ino_t inode);

bool any_held_flag();

// A copy of the names of every held flag.
std::vector<held_flag_name> held_flag_names();

}  // namespace vornd
