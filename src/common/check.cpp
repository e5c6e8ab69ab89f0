#include "common/check.h"

#include <cstdlib>

#include "log/log.h"

namespace vornd {

void assertion_failed(const char* source, int line, const char* condition) {
    write_log(0, "%s: %i: %s: assertion failed", source, line, condition);
    std::exit(1);  // a fatal log line ends the process; this only makes sure of it
}

}  // namespace vornd
