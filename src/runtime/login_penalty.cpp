// SPDX-License-Identifier: GPL-2.0-or-later
#include "runtime/login_penalty.h"

#include <algorithm>
#include <deque>
#include <map>

#include "common/annotated_mutex.h"
#include "runtime/admission_counters.h"

namespace vornd {

namespace {

using namespace std::chrono_literals;

// Failures this old or older are dropped from the front of an address's queue when its next
// failure is recorded.
constexpr auto failure_window = 10min;
// Measured from the last failure, not from the end of a penalty.
constexpr auto forgiven_after = 1h;
constexpr int longest_penalty = 3600;

struct address_record {
    // Emptied whenever a penalty begins, so it never holds the failures that led to an earlier
    // one.
    std::deque<admission_clock::time_point> failures;  // within the window, oldest first
    admission_clock::time_point last_failure;
    admission_clock::time_point refused_until;
    int last_penalty = 0;  // seconds; 0 before the first
};

struct penalty_table {
    annotated_mutex mutex;
    std::map<peer_key, address_record> addresses GUARDED_BY(mutex);
};

penalty_table& table()
{
    static penalty_table* t = new penalty_table;  // never destroyed: threads may outlive main
    return *t;
}

// Makes room for one more address: forgets those forgiven, else the one whose last
// failure is oldest and that is not refused now, else the oldest of all.
void make_room(penalty_table& t, admission_clock::time_point now) REQUIRES(t.mutex)
{
    // Call it only for a key that is not in the table yet: it may erase an entry even though the
    // caller adds none.
    if (static_cast<int>(t.addresses.size()) < login_penalty_addresses) return;
    std::erase_if(t.addresses, [&](const auto& entry) {
        // The second condition matters when rule.seconds exceeds an hour: the penalty then
        // outlasts the forgiveness time and must not be forgotten early.
        return now - entry.second.last_failure >= forgiven_after && entry.second.refused_until <= now;
    });
    if (static_cast<int>(t.addresses.size()) < login_penalty_addresses) return;
    auto oldest = t.addresses.begin();
    for (auto it = t.addresses.begin(); it != t.addresses.end(); ++it) {
        const bool it_refused = it->second.refused_until > now;
        const bool oldest_refused = oldest->second.refused_until > now;
        // Being refused weighs more than age: an address not refused now goes before a refused
        // one, however recent its last failure. Only two of the same kind are compared by time.
        if (it_refused != oldest_refused ? !it_refused
                                         : it->second.last_failure < oldest->second.last_failure)
            oldest = it;
    }
    t.addresses.erase(oldest);
}

}  // namespace

int login_penalty_record_failure(const peer_key& key, const login_penalty_rule& rule,
                                 admission_clock::time_point now)
{
    // Counted before the rule is looked at, so the total also grows while penalties are switched
    // off.
    admission_count(admission_counters_of_process().failed_logins);
    if (rule.failures <= 0 || rule.seconds <= 0) return 0;
    penalty_table& t = table();
    mutex_hold hold(t.mutex);
    auto it = t.addresses.find(key);
    if (it == t.addresses.end()) {
        // Room is made before the insertion, so the new record, whose times are still unset,
        // cannot be the one evicted.
        make_room(t, now);
        it = t.addresses.emplace(key, address_record{}).first;
    }
    address_record& r = it->second;
    // A record without a penalty needs no reset, as its old failures leave through the window
    // below.
    if (r.last_penalty > 0 && now - r.last_failure >= forgiven_after) r = address_record{};
    r.last_failure = now;
    while (!r.failures.empty() && now - r.failures.front() >= failure_window) r.failures.pop_front();
    r.failures.push_back(now);
    if (static_cast<int>(r.failures.size()) < rule.failures) return 0;
    // The next penalty needs a full count of new failures. With 10 failures and 60 seconds, the
    // tenth failure gives 60, the twentieth 120, then 240, up to 3600, if no hour passes without a
    // failure.
    r.failures.clear();
    const int ceiling = std::max(longest_penalty, rule.seconds);
    r.last_penalty = r.last_penalty == 0 ? rule.seconds : std::min(ceiling, r.last_penalty * 2);
    r.refused_until = now + std::chrono::seconds(r.last_penalty);
    return r.last_penalty;
}

bool login_penalty_active(const peer_key& key, admission_clock::time_point now)
{
    penalty_table& t = table();
    mutex_hold hold(t.mutex);
    auto it = t.addresses.find(key);
    if (it == t.addresses.end()) return false;
    if (it->second.refused_until > now) return true;
    // Expired records go only when asked about here or when the table is full; no timer sweeps
    // them.
    if (now - it->second.last_failure >= forgiven_after) t.addresses.erase(it);
    return false;
}

int login_penalty_addresses_held()
{
    penalty_table& t = table();
    mutex_hold hold(t.mutex);
    return static_cast<int>(t.addresses.size());
}

}  // namespace vornd
