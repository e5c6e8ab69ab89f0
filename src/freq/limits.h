// SPDX-License-Identifier: GPL-2.0-or-later
// What one request list may take: at most so many files, so many bytes and so many
// seconds of transfer at the link's rate, each only when configured. The rate is the
// information file's Baud line in bits per second, taken as a eighth of that in bytes
// a second; without a rate the time limit does not apply.
#pragma once
#include <cstdint>
#include <string>

#include "freq/freq_config.h"

namespace vornd::freq {

struct limit_account {
    request_limits limits;
    std::uint64_t bytes_per_second = 0;  // 0: unknown
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

limit_account start_account(const request_limits& limits, std::uint64_t baud);

// Takes a file of `size` bytes into the account when it fits all limits and gives an
// empty text; otherwise leaves the account and gives the limit it is over:
// "over the limit of N files", "over the limit of N bytes" or "over the limit of N
// seconds at R bytes a second".
std::string take_file(limit_account& account, std::uint64_t size);

}  // namespace vornd::freq
