// The start-up sequence and the run modes: parses the command line, loads the
// configuration, and runs the managers until the process ends. Returns the exit status.
#pragma once

namespace vornd {

int run_vornd(int argc, char** argv);

}  // namespace vornd
