#include "log/log.h"

#include <cstdarg>
#include <cstdio>

namespace vornd {

// Placeholder until the log lands: formats to standard error.
void write_log(int level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fputc('\n', stderr);
}

void set_log_params(int, int, const std::string&, const std::vector<std::string>&) {}

}  // namespace vornd
