#include "outbound/busy.h"

namespace vornd {

void bsy_remove_all() {}

}  // namespace vornd
