#include "log/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "common/clock.h"
#include "host/files.h"
#include "common/mask.h"
#include "common/text.h"
#include "host/errors.h"
#include "host/terminal.h"
#include "runtime/shutdown.h"
#include "runtime/threads.h"

namespace vornd {

namespace {

constexpr std::size_t message_size = 1024;  // a message is cut to 1023 characters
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
// with. The mutex guards only the pointer swap; the writes themselves run under
// log_lock, which other console writers share.
struct log_state {
    std::mutex mutex;
    std::shared_ptr<const log_settings> settings = std::make_shared<log_settings>();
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
    lock_hold hold(log_lock);
    std::fprintf(stderr, "%s%c %02d:%02d [%u] %s%s", terminal ? wipe_progress : "", marker,
                 now.tm_hour, now.tm_min, shown_thread_number(), message.c_str(),
                 level < 0 ? "" : "\n");
    std::fflush(stderr);
}

std::string log_file_path(const log_settings& settings) {
    if (!settings.path.empty()) return settings.path;
    const char* env = std::getenv("VORND_LOG");
    return env ? env : "";
}

void write_file(const std::string& path, char marker, const std::tm& now, const std::string& message) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    lock_hold hold(log_lock);
    unique_file file;
    for (int attempt = 0; attempt < open_attempts && !file; ++attempt) file = open_stream(path, "a");
    if (!file) {
        std::fprintf(stderr, "Cannot open %s: %s!\n", path.c_str(), system_error_text(errno));
        return;
    }
    std::fprintf(file.get(), "%s%c %02d %s %02d:%02d:%02d [%u] %s\n",
                 state().first_line.load() ? "\n" : "", marker, now.tm_mday, months[now.tm_mon],
                 now.tm_hour, now.tm_min, now.tm_sec, shown_thread_number(), message.c_str());
    file.reset();
    state().first_line = false;
}

}  // namespace

void write_log(int level, const char* format, ...) {
    const auto settings = current_settings();
    // A line that no output takes is not formatted: sessions log several per data frame.
    if (level > 0 && level > settings->console_limit && level > settings->file_limit) return;
    va_list ap;
    va_start(ap, format);
    const std::string message = format_bounded_v(message_size, format, ap);
    va_end(ap);

    if (!first_matching_mask(message, settings->nolog_masks)) {
        const char marker = level_marker(level);
        const std::tm now = local_time(current_time());
        if (level < 0 || level <= settings->console_limit) write_console(level, marker, now, message);
        if (level >= 0 && level <= settings->file_limit) {
            if (const std::string path = log_file_path(*settings); !path.empty())
                write_file(path, marker, now, message);
        }
    }
    if (level == 0) end_process(1);
}

void write_progress(const char* format, ...) {
    if (!stderr_is_terminal()) return;
    va_list ap;
    va_start(ap, format);
    const std::string line = format_bounded_v(message_size, format, ap);
    va_end(ap);
    lock_hold hold(log_lock);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

void set_log_params(int file_limit, int console_limit, const std::string& path,
                    const std::vector<std::string>& nolog_masks) {
    auto settings = std::make_shared<log_settings>(log_settings{file_limit, console_limit, path, nolog_masks});
    lock_hold hold(log_lock);
    std::lock_guard guard(state().mutex);
    state().settings = std::move(settings);
}

}  // namespace vornd
