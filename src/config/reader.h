// SPDX-License-Identifier: GPL-2.0-or-later
// The configuration reader: lines to words, the keyword dispatch, include, the
// password file and the checks after the files are read. One load runs at a time;
// it keeps the error location (file and line) for config_error.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "common/outcome.h"

namespace vornd {

struct config_set;

inline constexpr std::size_t max_line_length = 1024;
inline constexpr int max_words = 64;
inline constexpr int max_include_depth = 8;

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

// Cuts one line into its words (quotes, escapes, environment references, "#"
// comments); at most 64 words are kept, with the warning when there are 64 or more.
std::vector<std::string> split_config_line(std::string_view line);

// Reads one configuration file into the work record: 0, or -1 at the first failing line.
int read_config_file(const std::string& path, config_set& work);

// Reads the password file named by `passwords` into the node table: 0 or -1.
int read_password_file(const std::string& path, config_set& work);

// The checks after the files are read: 0 or -1.
int check_loaded_config(config_set& work);

// A last step of every load, for what a higher layer builds from the settings (the
// TLS contexts). It logs nothing: a failure's text is reported through config_error
// and fails the load. Installed once at start-up, before the first load; without one
// a load ends after its checks.
using config_finish_step = outcome (*)(config_set& work);
void set_config_finish_step(config_finish_step step);

}  // namespace vornd
