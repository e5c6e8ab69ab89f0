// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon/refusal_log.h"

#include "log/log.h"

namespace vornd {

namespace {

using namespace std::chrono_literals;

// Serves both as the length of a summary minute and as the quiet time after which an address is
// announced anew. Refusals open a minute and add to its counts; tick closes it, writes the totals
// and prunes the table. The caller is expected to run tick at the time next_tick gives.
constexpr auto summary_period = 1min;

}  // namespace

void refusal_log::refused(const peer_key& key, const std::string& address, const char* rule,
                          admission_clock::time_point now)
{
    // Closes an expired minute first, so this refusal counts in the new one.
    tick(now);
    if (!minute_open_) {
        minute_open_ = true;
        minute_start_ = now;
    }
    ++refusals_;
    auto it = addresses_.find(key);
    if (it == addresses_.end()) {
        if (static_cast<int>(addresses_.size()) >= refusal_log_addresses) {
            ++refused_addresses_;  // counted only: the table is full
            return;
        }
        it = addresses_.emplace(key, address_state{}).first;
        write_log(2, "refusing %s: %s", address.c_str(), rule);
    } else if (now - it->second.last >= summary_period) {
        write_log(2, "refusing %s: %s", address.c_str(), rule);
    }
    it->second.last = now;
    if (!it->second.counted) {
        it->second.counted = true;
        ++refused_addresses_;
    }
}

void refusal_log::tick(admission_clock::time_point now)
{
    if (!minute_open_ || now - minute_start_ < summary_period) return;
    write_log(2, "admission: refused %d connections from %d addresses in the last minute", refusals_,
              refused_addresses_);
    minute_open_ = false;
    refusals_ = refused_addresses_ = 0;
    // At the summary, an address last refused 70 seconds ago is dropped; one from 10 seconds ago
    // stays, ready to be counted again.
    std::erase_if(addresses_, [&](const auto& entry) { return now - entry.second.last >= summary_period; });
    for (auto& entry : addresses_) entry.second.counted = false;
}

admission_clock::time_point refusal_log::next_tick() const
{
    return minute_open_ ? minute_start_ + summary_period : admission_clock::time_point::max();
}

}  // namespace vornd
