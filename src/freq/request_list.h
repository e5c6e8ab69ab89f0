// SPDX-License-Identifier: GPL-2.0-or-later
// The request list a remote sends (its ".req" file): one request a line, a name (a
// file name, a wildcard or a magic name) and, after blanks, options:
//   !PASSWORD   the password of a protected magic name
//   +TIME       only a file newer than TIME (seconds since 1970 UTC)
//   -TIME       only a file older than TIME
// Lines end with LF or CR LF; a Ctrl-Z ends the list; empty lines and lines starting
// with ";" are passed over, and so are options of another form.
//
// The list comes from a stranger: at most 200 requests are read, a line is cut at 255
// characters, and a name is kept as it came (checked where it is matched).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornd::freq {

inline constexpr std::size_t max_requests = 200;
inline constexpr std::size_t max_request_line = 255;

struct file_request {
    std::string name;
    std::string password;  // empty: none given; never logged nor answered
    std::optional<std::int64_t> newer_than;
    std::optional<std::int64_t> older_than;
};

std::vector<file_request> parse_request_list(std::string_view text);

// The name as it may be shown in a notice: control and non-ASCII bytes become "?",
// cut at 64 characters.
std::string shown_name(std::string_view name);

}  // namespace vornd::freq
