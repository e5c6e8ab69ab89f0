// SPDX-License-Identifier: GPL-2.0-or-later
// The configuration reader: lines to words, the keyword dispatch, include, the
// password file and the checks after the files are read. One load runs at a time;
// it moves the error location (file and line) of config_error as it reads.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "common/outcome.h"
#include "config/config_error.h"

namespace vornd {

struct config_set;

inline constexpr int max_words = 64;
inline constexpr int max_include_depth = 8;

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
