#include "host/service.h"

#include <cstdlib>

#include "log/log.h"

namespace vornd {

bool is_running_as_service() { return false; }

int tell_start_ntservice() { return 1; }

void run_service_command() {
    write_log(0, "Can't operate witn Windows NT services: incompatible OS type");
    std::abort();  // not reached: a level-0 message ends the process
}

}  // namespace vornd
