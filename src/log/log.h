// SPDX-License-Identifier: GPL-2.0-or-later
// The one logging call. A message goes to the console (standard error) and the text
// log file, each filtered by its own level limit; a message matching a nolog mask is
// dropped. Levels: 0 fatal, 1 errors, 2 important, 3-4 progress, 5-8 details, 10/12
// traces; a negative level is a console-only line without a line end.
// write_log always returns; write_fatal is the one call that ends the process.
#pragma once
#include <string>
#include <vector>

namespace vornd {

// Writes one message and returns, whatever the level: a level-0 line is written with
// the fatal marker and the process goes on. Fatal messages go through write_fatal.
void write_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A level-0 message: written like any other, then the process ends with status 1
// through the installed process end. Never returns.
[[noreturn]] void write_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// How the process ends after a fatal message: start-up installs the routine that stops
// the threads in order (runtime's end_process). Until then a fatal message ends the
// process with exit(). Install it before threads start; it must not return.
using process_end_routine = void (*)(int status);
void set_process_end(process_end_routine end);

// Holds the log's output lock for a scope, so that what the holder writes to the
// console (a queue listing, a progress line) is not cut by another thread's log line.
// The lock is recursive: write_log may be called while it is held.
class log_output_hold {
public:
    log_output_hold();
    ~log_output_hold();
    log_output_hold(const log_output_hold&) = delete;
    log_output_hold& operator=(const log_output_hold&) = delete;
};

// The console line that shows how far a file transfer has come, written over itself:
// the name (cut to 20 characters) and the percentage of `size` that `position` is.
// Only on a terminal: to a journal or a pipe it is left out. Never reaches the file.
void write_progress_line(const std::string& name, double position, double size);

// Replaces the log settings under the log lock; the path and masks are copied.
void set_log_params(int file_limit, int console_limit, const std::string& path,
                    const std::vector<std::string>& nolog_masks);

}  // namespace vornd
