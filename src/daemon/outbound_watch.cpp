// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon/outbound_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "config/config_set.h"
#include "host/dir_watch.h"
#include "host/errors.h"
#include "host/files.h"
#include "log/log.h"
#include "outbound/new_mail.h"
#include "outbound/own_flow_writes.h"
#include "runtime/threads.h"

namespace vornd {

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a burst of new files may go quiet before the rescan, and the longest a
// burst that never goes quiet delays it.
constexpr milliseconds quiet_time{100};
constexpr milliseconds longest_gather{500};

struct outbound_watch::shared {
    ConfigRef cfg;
    dir_watch notices;
    unique_fd stop_fd;                   // an eventfd: readable once stop() was asked
    std::map<int, mail_dir> watched;     // by watch id; the watching thread's alone
    std::atomic<bool> changed{false};
    bool told_watch_failure = false;     // one line for a limit of watches, not thousands
    bool broken = false;                 // the notices cannot be read: the watch ends
    std::mutex ended_mutex;
    std::condition_variable ended_signal;
    bool ended = false;
};

namespace {

using shared = outbound_watch::shared;

// Logs which way new mail is found, once for each change of it.
// Never destroyed: the client manager may still log here while the exit routines run.
void log_mode(const std::string& text) {
    static auto* mutex = new std::mutex;
    static auto* last = new std::string;
    std::lock_guard<std::mutex> hold(*mutex);
    if (text == *last) return;
    *last = text;
    write_log(3, "%s", text.c_str());
}

std::string timed_rescan_text(const config_set& cfg) {
    return "rescanning the outbound every " + std::to_string(cfg.rescan_delay) + " seconds";
}

// Watches one directory; false when it is gone already (not an error: the scan that
// made the directory known raced its removal).
bool watch_dir(shared& s, const mail_dir& dir) {
    int id = s.notices.add(dir.path);
    if (id < 0) {
        if (errno != ENOENT && errno != ENOTDIR && !s.told_watch_failure) {
            write_log(1, "cannot watch %s: %s (mail there waits for the timed rescan)",
                      dir.path.c_str(), system_error_text(errno));
            s.told_watch_failure = true;
        }
        return false;
    }
    s.watched[id] = dir;
    return true;
}

// Watches the directories a new directory brings, and tells whether mail was
// already written into them before the watch began.
bool watch_new_dirs(shared& s, const std::vector<mail_dir>& dirs) {
    bool mail = false;
    for (const mail_dir& dir : dirs) {
        if (!watch_dir(s, dir)) continue;
        dir_reader listing(dir.path);
        dir_reader::entry entry;
        while (listing.ok() && listing.next(entry))
            if (!entry.is_directory && is_mail_to_call(dir, entry.name, *s.cfg)) mail = true;
    }
    return mail;
}

void watch_all(shared& s) {
    for (const mail_dir& dir : mail_dirs(*s.cfg)) watch_dir(s, dir);
}

// Handles the pending notices: true when one of them is new mail to call for.
bool handle_notices(shared& s) {
    std::vector<dir_watch::notice> pending;
    if (!s.notices.read(pending)) {
        log_mode(std::string("reading change notices: ") + system_error_text(errno) + ": " +
                 timed_rescan_text(*s.cfg));
        s.broken = true;
    }
    bool mail = false;
    for (const dir_watch::notice& n : pending) {
        if (n.overflow) {
            watch_all(s);  // notices were lost: new directories may be among them
            mail = true;
            continue;
        }
        auto it = s.watched.find(n.watch);
        if (it == s.watched.end()) continue;
        if (n.gone) {
            s.watched.erase(it);
            continue;
        }
        const mail_dir dir = it->second;
        if (n.removed)  // a busy flag gone: the mail it kept waiting may go now
            mail |= is_flag_before_mail(dir, n.name, *s.cfg);
        else if (n.is_directory)
            mail |= watch_new_dirs(s, mail_dirs_in(dir, n.name, *s.cfg));
        else  // a flow file as this process left it (marked or restored) is no news
            mail |= is_mail_to_call(dir, n.name, *s.cfg) && !is_own_flow_state(dir.path + "/" + n.name);
    }
    return mail;
}

void wake_client_manager(shared& s) {
    s.changed = true;
    client_wakeup_event.signal();
}

void watch_loop(shared& s) {
    bool gathering = false;
    steady::time_point first{}, last{};
    for (;;) {
        int timeout = -1;
        if (gathering) {
            steady::time_point due = std::min(last + quiet_time, first + longest_gather);
            auto left = std::chrono::duration_cast<milliseconds>(due - steady::now()).count();
            timeout = left > 0 ? static_cast<int>(left) + 1 : 0;
        }
        pollfd fds[2] = {{s.stop_fd.get(), POLLIN, 0}, {s.notices.fd(), POLLIN, 0}};
        int rc = ::poll(fds, 2, timeout);
        if (rc < 0 && errno != EINTR) {
            write_log(1, "outbound watch: poll: %s", system_error_text(errno));
            return;
        }
        if (fds[0].revents) return;
        const steady::time_point now = steady::now();
        if (rc > 0 && fds[1].revents && handle_notices(s)) {
            if (!gathering) first = now;
            gathering = true;
            last = now;
        }
        if (s.broken) {
            wake_client_manager(s);  // a rescan finds what the lost notices were about
            return;
        }
        if (gathering && steady::now() >= std::min(last + quiet_time, first + longest_gather)) {
            gathering = false;
            wake_client_manager(s);
        }
    }
}

void watch_thread(const std::shared_ptr<shared>& s) {
    watch_loop(*s);
    // The configuration goes before the end is told: the one who stops the watch may be
    // the exit routine, and a configuration freed after it would free TLS contexts then.
    s->cfg = ConfigRef(nullptr);
    std::lock_guard<std::mutex> hold(s->ended_mutex);
    s->ended = true;
    s->ended_signal.notify_all();
}

// Why the outbound cannot be watched, or empty when it can.
std::string reason_not_to_watch(const std::vector<mail_dir>& dirs) {
    for (const mail_dir& dir : dirs) {
        if (dir.what != mail_dir::kind::root && dir.what != mail_dir::kind::box &&
            dir.what != mail_dir::kind::box_parent)
            continue;
        std::string fs_name;
        if (!reports_others_changes(dir.path, fs_name))
            return dir.path + " is on a network file system (" + fs_name + ")";
    }
    return std::string();
}

}  // namespace

bool outbound_watch::start() {
    stop();
    auto s = std::make_shared<shared>();
    if (!s->cfg) return false;
    const std::vector<mail_dir> dirs = mail_dirs(*s->cfg);
    std::string why = reason_not_to_watch(dirs);
    if (why.empty() && !s->notices.open())
        why = std::string("no change notices: ") + system_error_text(errno);
    if (why.empty()) {
        s->stop_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!s->stop_fd) why = std::string("eventfd: ") + system_error_text(errno);
    }
    if (!why.empty()) {
        log_mode(why + ": " + timed_rescan_text(*s->cfg));
        return false;
    }
    for (const mail_dir& dir : dirs) watch_dir(*s, dir);
    if (branch([s] { watch_thread(s); }) < 0) {
        log_mode("outbound watch not started: " + timed_rescan_text(*s->cfg));
        return false;
    }
    log_mode("watching the outbound: new mail is called at once");
    state_ = std::move(s);
    return true;
}

void outbound_watch::stop() {
    if (!state_) return;
    const uint64_t one = 1;
    if (::write(state_->stop_fd.get(), &one, sizeof one) < 0)
        write_log(1, "outbound watch: eventfd: %s", system_error_text(errno));
    std::unique_lock<std::mutex> hold(state_->ended_mutex);
    state_->ended_signal.wait_for(hold, std::chrono::seconds(2), [&] { return state_->ended; });
    hold.unlock();
    state_.reset();
}

bool outbound_watch::take_change() { return state_ && state_->changed.exchange(false); }

}  // namespace vornd
