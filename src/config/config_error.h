// SPDX-License-Identifier: GPL-2.0-or-later
// The messages of a configuration load: errors and warnings, each on one line with the
// place being read. The reader moves the place as it reads (config_location_*); one
// load runs at a time, so there is one place, kept here.
#pragma once
#include <cstddef>
#include <string>

namespace vornd {

// The longest line the reader takes in one piece, and the longest message.
inline constexpr std::size_t max_line_length = 1024;

// Reports a configuration error at level 1, on one line with the error location:
// "FILE: line N: message" while a line is read, "FILE: message" for the checks of the
// whole configuration, the message alone before any file is open. Always gives -1.
int config_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same for something the load accepts but the sysop should look at: the message,
// after "warning: ", at level 1 with the error location; the load goes on.
void config_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The file and line being read.
const std::string& config_error_file();
int config_error_line();

// For the reader: before any file is open the place is the command line (a message
// then stands alone); a file starts at line 0 and each line read counts one.
void config_location_at_command_line();
void config_location_at(const std::string& file, int line);
void config_location_next_line();

}  // namespace vornd
