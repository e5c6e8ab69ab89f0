#include "config/dump.h"

#include "config/config_set.h"

namespace vornd {

void dump_config(std::FILE*, const config_set&) {}

}  // namespace vornd
