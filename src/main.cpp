// The entry point: everything happens in the start-up sequence.
#include "process/startup.h"

int main(int argc, char** argv) { return vornd::run_vornd(argc, argv); }
