// The one logging call. A message goes to the console (standard error) and the text
// log file, each filtered by its own level limit; a message matching a nolog mask is
// dropped; a level-0 message ends the process with status 1 after it is written.
// Levels: 0 fatal, 1 errors, 2 important, 3-4 progress, 5-8 details, 10/12 traces;
// a negative level is a console-only line without a line end.
#pragma once
#include <string>
#include <vector>

namespace vornd {

void write_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A console line that the next console line overwrites (a transfer's progress, ended
// by a carriage return), written under the log lock. Only on a terminal: when
// standard error is a journal or a pipe it is left out. Never reaches the file.
void write_progress(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Replaces the log settings under the log lock; the path and masks are copied.
void set_log_params(int file_limit, int console_limit, const std::string& path,
                    const std::vector<std::string>& nolog_masks);

}  // namespace vornd
