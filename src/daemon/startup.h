// SPDX-License-Identifier: GPL-2.0-or-later
// The start-up sequence and the run modes: parses the command line, loads the
// configuration, sets up the log, starts the managers (server manager in the main
// thread, client manager in a thread of its own, or one of them alone) and writes
// the pid file. Returns the process exit status.
#pragma once
#include <string>

namespace vornd {

int run_vornd(int argc, char** argv);

// The start banner's argument text: every word after the program path, each after
// one blank, quoted when empty or holding a character of code 32 or below; cut to
// 127 characters.
std::string banner_arguments(int argc, char** argv);

}  // namespace vornd
