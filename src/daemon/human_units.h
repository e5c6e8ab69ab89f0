// SPDX-License-Identifier: GPL-2.0-or-later
// Sizes, spans of time and local times as a person reads them, for the programs'
// tables and the status page: "1.2 MiB", "3d04h", "2026-12-25 14:05".
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

namespace vornd {

// Bytes in binary units, one decimal below 10 of a unit: "512 B", "5.0 KiB", "37 MiB".
std::string human_size(uint64_t bytes);

// A span of seconds in its two largest units: "42s", "12m05s", "3h20m", "2d04h".
std::string human_span(std::time_t seconds);

// A local time to the minute, "YYYY-MM-DD HH:MM".
std::string human_time(std::time_t when);

}  // namespace vornd
