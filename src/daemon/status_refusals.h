// SPDX-License-Identifier: GPL-2.0-or-later
// The requests the status listener refused, counted by reason since start-up, and
// their log: the first refusal opens a minute; when it is over, one line counts what
// was refused in it ("status listener: refused N request(s) in the last 60 s (method
// M, path P, token T)", level 2), whether or not another request comes; the next
// refusal opens the next minute. At stop, a minute still open is written with the
// seconds it lasted. A flood costs a line a minute, never a line a request.
//
// Threads: any; each member takes the object's own lock (held while the line is
// written).
#pragma once
#include <chrono>

#include "common/annotated_mutex.h"

#include "daemon/status_data.h"
#include "daemon/status_request.h"

namespace vornd {

class status_refusal_log {
public:
    using clock = std::chrono::steady_clock;

    // A request refused for `why` at `now`.
    void refused(status_refusal why, clock::time_point now);
    // Writes the line of the minute once it is over.
    void tick(clock::time_point now);
    // When tick has work: the end of the open minute, or max() when none is open.
    clock::time_point next_tick() const;
    // Writes the open minute's line now, with the seconds it lasted (the stop).
    void flush(clock::time_point now);
    // What was refused since start-up.
    status_refusal_counts totals() const;

private:
    void write_line(clock::time_point now, bool whole_minute) REQUIRES(lock_);

    mutable annotated_mutex lock_;
    status_refusal_counts totals_ GUARDED_BY(lock_);
    status_refusal_counts logged_ GUARDED_BY(lock_);  // the totals when the last line was written
    clock::time_point minute_start_ GUARDED_BY(lock_){};
    bool minute_open_ GUARDED_BY(lock_) = false;
};

}  // namespace vornd
