#include "process/startup.h"

namespace vornd {

int run_vornd(int, char**) { return 0; }

}  // namespace vornd
