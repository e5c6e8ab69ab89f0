// Process resource limits raised at start-up.
#pragma once
#include <string>

namespace vornd {

// Raises the soft limit of open descriptors to the hard limit (to the kernel's
// ceiling when the hard limit is unlimited), so that every allowed session can
// hold its socket and files. Returns the soft limit in force afterwards, or -1
// when it cannot be read; a failure to raise leaves the old limit. `failure` tells
// the call that failed and why ("setrlimit(RLIMIT_NOFILE, %llu): %s"), for the
// caller's log; it is empty when nothing failed.
long raise_descriptor_limit(std::string& failure);

}  // namespace vornd
