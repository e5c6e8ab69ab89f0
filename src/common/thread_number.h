// SPDX-License-Identifier: GPL-2.0-or-later
// A small number for each thread, unique in the process and never reused: the log shows
// it and the locks record their holder by it. Safe from any thread.
#pragma once

namespace vornd {

// The calling thread's number; a thread that has none gets the next free one.
unsigned long thread_number();

// The next free number, for a thread about to start (see adopt_thread_number).
unsigned long reserve_thread_number();

// Makes `number` (from reserve_thread_number) the calling thread's own; a new thread
// calls it first, so its number is known before it runs.
void adopt_thread_number(unsigned long number);

}  // namespace vornd
