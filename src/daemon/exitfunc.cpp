#include "daemon/exitfunc.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "host/files.h"
#include "host/notify.h"
#include "config/config_set.h"
#include "host/service.h"
#include "host/signals.h"
#include "log/log.h"
#include "outbound/busy.h"
#include "daemon/startup.h"
#include "runtime/reload.h"
#include "runtime/shutdown.h"
#include "runtime/threads.h"
#include "runtime/file_actions.h"
#include "daemon/status_listener.h"

namespace vornd {

namespace {

std::atomic<bool> exitfunc_started{false};

constexpr int thread_exit_timeout_seconds = 4;

bool threads_running() {
    return server_count != 0 || client_count != 0 || client_manager_marker != 0 ||
           server_manager_marker != 0;
}

// Wakes every thread that waits on a socket or an event and waits until the managers
// and the sessions have ended. Gives the listening sockets it shut down.
std::vector<int> stop_threads() {
    std::vector<int> listening;
    int timeouts = 0;
    while (threads_running()) {
        for (int sock : listen_sockets_take()) {
            write_log(5, "Closing server socket # %i", sock);
            ::shutdown(sock, SHUT_RDWR);
            listening.push_back(sock);
        }
        if (client_manager_marker != 0) client_wakeup_event.signal();
        socket_set_shut_down_all();
        if (thread_ended_event.wait(1) == 0) {
            timeouts = 0;
        } else if (++timeouts >= thread_exit_timeout_seconds) {
            write_log(5, "exitfunc(): warning, threads exit timeout (%i sec)!", thread_exit_timeout_seconds);
            break;
        }
    }
    if (!threads_running()) write_log(8, "exitfunc(): all threads finished");
    return listening;
}

// Closes both events, which releases a thread still waiting on one. The process locks
// stay open: a session thread still runs for a moment after it has lowered its count
// (it lets go of its configuration last), and a thread that takes a closed lock is
// stopped as a fault. They are never destroyed, so they outlive every thread.
void close_process_events() {
    thread_ended_event.close();
    client_wakeup_event.close();
}

void signal_thread() {
    for (;;) {
        const unsigned long code = wait_break_signal();
        if (code == reload_signal) {
            write_log(10, "SigHandler(SIGHUP): reload requested");
            request_reload();
        } else {
            SigHandlerNT(code);
        }
    }
}

}  // namespace

void exitfunc() {
    enter_exit_routine();
    if (exitfunc_started.exchange(true)) {
        write_log(10, "exitfunc() repeated call, return from exitfunc()");
        return;
    }
    write_log(7, "exitfunc()");
    exit_flag = true;
    notify_stopping();
    stop_status_listener();

    const std::vector<int> listening = stop_threads();
    // A manager that has not ended may still wait on them; the process end closes them then.
    if (server_manager_marker == 0)
        for (int sock : listening) ::close(sock);

    config_set* cfg = acquire_config();
    if (cfg) bsy_remove_all(*cfg);
    sock_deinit();
    if (cfg) {
        if (!cfg->pid_file.empty() && pid_file_written) delete_file(cfg->pid_file);
        release_config(cfg);
    }
    close_process_events();
}

bool install_break_handlers() {
    block_break_signals();
    if (std::atexit(exitfunc) != 0) return false;
    return branch(signal_thread) >= 0;
}

bool SigHandler(unsigned long code) {
    write_log(10, "SigHandler(%lu)", code);
    switch (code) {
        case 0:
        case 1: write_log(1, "Interrupted by keyboard"); break;
        case 2: write_log(1, "Interrupted by Close"); break;
        case 5:
            if (is_running_as_service()) return true;
            write_log(1, "Interrupted by LogOff");
            break;
        case 6: write_log(1, "Interrupted by Shutdown"); break;
        case 254: write_log(1, "Interrupted by service stop"); break;
        case 255: write_log(1, "Interrupted by service restart"); break;
        default: write_log(1, "Interrupted by unknown signal %lu", code); break;
    }
    return false;
}

void SigHandlerNT(unsigned long code) {
    write_log(10, "SigHandlerNT(%lu)", code);
    if (!SigHandler(code)) end_process(0);
}

}  // namespace vornd
