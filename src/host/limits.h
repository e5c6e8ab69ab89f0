// Process resource limits raised at start-up.
#pragma once

namespace vornd {

// Raises the soft limit of open descriptors to the hard limit (to the kernel's
// ceiling when the hard limit is unlimited), so that every allowed session can
// hold its socket and files. Returns the soft limit in force afterwards, or -1
// when it cannot be read; a failure to raise is logged at level 2 and leaves the
// old limit.
long raise_descriptor_limit();

}  // namespace vornd
