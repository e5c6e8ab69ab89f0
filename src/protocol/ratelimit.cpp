#include "protocol/ratelimit.h"

// Limits are not applied yet: every direction may always go.

namespace vornd {

int rate_limit_check(rate_limiter&, int64_t&) { return 0; }

}  // namespace vornd
