// SPDX-License-Identifier: GPL-2.0-or-later
#include "common/thread_number.h"

#include <atomic>

namespace vornd {

namespace {
// Hands out numbers from one process-wide atomic counter that starts at 1, which leaves 0 in
// own_number to mean the thread has none yet.
std::atomic<unsigned long> next_number{1};
thread_local unsigned long own_number = 0;
}  // namespace

unsigned long thread_number() {
    if (own_number == 0) own_number = next_number++;
    return own_number;
}

unsigned long reserve_thread_number() { return next_number++; }

void adopt_thread_number(unsigned long number) { own_number = number; }

}  // namespace vornd
