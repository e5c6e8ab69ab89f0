// SPDX-License-Identifier: GPL-2.0-or-later
#include "log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "common/clock.h"
#include "common/mask.h"
#include "common/text.h"
#include "common/thread_number.h"
#include "host/errors.h"
#include "host/files.h"
#include "host/terminal.h"

namespace vornd {

namespace {

constexpr std::size_t message_size = 1024;  // a message is cut to 1023 characters
constexpr std::size_t line_size = message_size + 128;  // with its time, marker and thread
constexpr int open_attempts = 10;
// 30 blanks and a carriage return: what a console line writes over a progress line.
constexpr const char* wipe_progress = "                              \r";

struct log_settings {
    int file_limit = 1;
    int console_limit = 1;
    std::string path;
    std::vector<std::string> nolog_masks;
};

// The settings are replaced whole, so a line in progress keeps the ones it started
// with. The mutex guards only the pointer swap. Console lines are written under the
// output lock, which other console writers share through log_output_hold. A file line
// is one write() in append mode, which no other line can cut, so file lines take no
// lock of their own: only the first line of a run does, for the empty line before it.
struct log_state {
    std::mutex mutex;
    std::recursive_mutex output;
    std::mutex first_line_mutex;
    std::atomic<process_end_routine> end{nullptr};
    std::shared_ptr<const log_settings> settings = std::make_shared<log_settings>();
    // The higher of the two limits: a line above it goes nowhere, which every caller
    // learns without a lock (sessions log several such lines per data frame).
    std::atomic<int> widest_limit{1};
    std::atomic<bool> first_line{true};
};

log_state& state() {
    static auto* s = new log_state;  // never destroyed: threads may log during exit
    return *s;
}

std::shared_ptr<const log_settings> current_settings() {
    std::lock_guard hold(state().mutex);
    return state().settings;
}

char level_marker(int level) { return level >= 0 && level <= 3 ? "!?+-"[level] : ' '; }

unsigned shown_thread_number() { return static_cast<unsigned>(thread_number() & 0xffff); }

// A console-only line that the next line overwrites ("scan\r").
bool is_overwritten_line(int level, const std::string& message) {
    return level < 0 && !message.empty() && message.back() == '\r';
}

// On a terminal each line first wipes a progress line with 30 blanks and a carriage
// return; elsewhere lines are plain and the lines meant to be overwritten are left out.
void write_console(int level, char marker, const std::tm& now, const std::string& message) {
    const bool terminal = stderr_is_terminal();
    if (!terminal && is_overwritten_line(level, message)) return;
    const std::string line =
        format_bounded(line_size, "%s%c %02d:%02d [%u] %s%s", terminal ? wipe_progress : "", marker, now.tm_hour,
                    now.tm_min, shown_thread_number(), message.c_str(), level < 0 ? "" : "\n");
    std::lock_guard hold(state().output);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::string log_file_path(const log_settings& settings) {
    if (!settings.path.empty()) return settings.path;
    const char* env = std::getenv("VORND_LOG");
    return env ? env : "";
}

// Appends the line with one write (more only when the file system takes less); false
// when the file cannot be opened.
bool append_line(const std::string& path, const std::string& line) {
    unique_fd file;
    for (int attempt = 0; attempt < open_attempts && !file; ++attempt)
        file = open_file(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
    if (!file) {
        const int error = errno;
        std::lock_guard hold(state().output);
        std::fprintf(stderr, "Cannot open %s: %s!\n", path.c_str(), system_error_text(error));
        return false;
    }
    write_all(file.get(), line);
    return true;
}

void write_file(const std::string& path, char marker, const std::tm& now, const std::string& message) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::string line = format_bounded(line_size, "%c %02d %s %02d:%02d:%02d [%u] %s\n", marker, now.tm_mday,
                                         months[now.tm_mon], now.tm_hour, now.tm_min, now.tm_sec,
                                         shown_thread_number(), message.c_str());
    if (state().first_line.load()) {
        std::lock_guard hold(state().first_line_mutex);
        if (state().first_line.load()) {
            if (append_line(path, "\n" + line)) state().first_line = false;
            return;
        }
    }
    append_line(path, line);
}

// How often the calling thread holds the output lock.
thread_local int output_depth = 0;

[[noreturn]] void end_after_fatal() {
    // The exit routines log from other threads too: a fatal message written under a
    // log_output_hold does not keep the lock while the process ends.
    for (; output_depth > 0; --output_depth) state().output.unlock();
    if (process_end_routine end = state().end.load()) end(1);
    std::exit(1);
}

// Writes each CR and LF of `message` as "\x0d" and "\x0a", as the other escaped texts are.
void escape_line_ends(std::string& message) {
    if (message.find_first_of("\r\n") == std::string::npos) return;
    std::string out;
    out.reserve(message.size() + 8);
    for (char c : message) {
        if (c == '\r')
            out += "\\x0d";
        else if (c == '\n')
            out += "\\x0a";
        else
            out += c;
    }
    message = std::move(out);
}

void write_message(int level, const char* format, va_list ap) {
    // A line that no output takes is not formatted: sessions log several per data frame.
    if (level > 0 && level > state().widest_limit.load(std::memory_order_relaxed)) return;
    const auto settings = current_settings();
    if (level > 0 && level > settings->console_limit && level > settings->file_limit) return;
    std::string message = format_bounded_v(message_size, format, ap);
    // One entry is one line, whatever text from a peer or a proxy it quotes; only the
    // console-only lines end in their own line end or carriage return.
    if (level >= 0) escape_line_ends(message);

    if (!first_matching_mask(message, settings->nolog_masks)) {
        const char marker = level_marker(level);
        const std::tm now = local_time(current_time());
        // The file first: a console held by another writer does not keep it waiting.
        if (level >= 0 && level <= settings->file_limit) {
            if (const std::string path = log_file_path(*settings); !path.empty())
                write_file(path, marker, now, message);
        }
        if (level < 0 || level <= settings->console_limit) write_console(level, marker, now, message);
    }
}

}  // namespace

void write_log(int level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    write_message(level, format, ap);
    va_end(ap);
}

void write_fatal(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    write_message(0, format, ap);
    va_end(ap);
    end_after_fatal();
}

void set_process_end(process_end_routine end) { state().end = end; }

log_output_hold::log_output_hold() {
    state().output.lock();
    ++output_depth;
}

log_output_hold::~log_output_hold() {
    --output_depth;
    state().output.unlock();
}

void write_progress_line(const std::string& name, double position, double size) {
    if (!stderr_is_terminal()) return;
    log_output_hold hold;
    std::fprintf(stderr, "%-20.20s %3.0f%%\r", name.c_str(), position * 100.0 / size);
    std::fflush(stderr);
}

void set_log_params(int file_limit, int console_limit, const std::string& path,
                    const std::vector<std::string>& nolog_masks) {
    auto settings = std::make_shared<log_settings>(log_settings{file_limit, console_limit, path, nolog_masks});
    std::lock_guard hold(state().output);
    std::lock_guard guard(state().mutex);
    state().settings = std::move(settings);
    state().widest_limit = std::max(file_limit, console_limit);
}

}  // namespace vornd
