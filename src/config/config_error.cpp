// SPDX-License-Identifier: GPL-2.0-or-later
#include "config/config_error.h"

#include <cstdarg>

#include "common/text.h"
#include "log/log.h"

namespace vornd {
namespace {

// Where the load is.
constexpr const char command_line_location[] = "<command line>";
std::string error_file = command_line_location;
int error_line = 0;

// The finished message is passed as an argument, not as the format, so a percent sign in it is
// printed literally.
void report_at_location(const std::string& message) {
    if (error_line > 0)
        write_log(1, "%s: line %d: %s", error_file.c_str(), error_line, message.c_str());
    else if (error_file != command_line_location)
        write_log(1, "%s: %s", error_file.c_str(), message.c_str());
    else
        write_log(1, "%s", message.c_str());
}

}  // namespace

// The constant -1 lets a caller report and fail in one return statement.
int config_error(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const std::string message = format_bounded_v(max_line_length, format, ap);
    va_end(ap);
    report_at_location(message);
    return -1;
}

void config_warning(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const std::string message = format_bounded_v(max_line_length, format, ap);
    va_end(ap);
    report_at_location("warning: " + message);
}

// Gives a reference to the live string, so its content changes when the location moves.
const std::string& config_error_file() { return error_file; }
int config_error_line() { return error_line; }

void config_location_at_command_line() {
    error_file = command_line_location;
    error_line = 0;
}

void config_location_at(const std::string& file, int line) {
    error_file = file;
    error_line = line;
}

// Must run before a line is handled: from 0, the first line then reports as 1.
void config_location_next_line() { ++error_line; }

}  // namespace vornd
