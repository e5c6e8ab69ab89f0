// SPDX-License-Identifier: GPL-2.0-or-later
// The entry point: everything happens in the start-up sequence; its status ends the
// process through the exit routines.
#include "runtime/shutdown.h"
#include "daemon/startup.h"

int main(int argc, char** argv) { vornd::end_process(vornd::run_vornd(argc, argv)); }
