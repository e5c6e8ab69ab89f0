// SPDX-License-Identifier: GPL-2.0-or-later
// Traffic over time for the status page and the metrics, from the history files the
// daemon writes: per hour over the last 24 hours and per day over the last 30 days,
// in all and per node, and each node's last session that ended well. The binary log
// is read when it is set (it alone records failures and durations); otherwise the two
// session histories. Only the records of the last 30 days are read: the files are
// appended in time order, so they are read from their end back.
//
// Threads: any; reads files only.
#pragma once
#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace vornd {

struct config_set;

struct traffic_bucket {
    uint64_t bytes_in = 0, bytes_out = 0;
    uint64_t sessions = 0, failures = 0;
};

struct node_traffic {
    std::string node;
    traffic_bucket last_day, last_month;
    std::array<traffic_bucket, 30> days{};   // oldest first, the last is today
    std::time_t last_good = 0;                // UTC; 0: none in the last 30 days
};

struct traffic_history {
    bool from_binlog = false;                 // failures are known
    std::array<traffic_bucket, 24> hours{};   // oldest first, the last is this hour
    std::array<traffic_bucket, 30> days{};
    std::vector<node_traffic> nodes;          // by address text
};

traffic_history read_traffic(const config_set& cfg, std::time_t now);

}  // namespace vornd
