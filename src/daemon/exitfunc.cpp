// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon/exitfunc.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "host/files.h"
#include "host/notify.h"
#include "host/process.h"
#include "config/config_set.h"
#include "host/service.h"
#include "host/signals.h"
#include "log/log.h"
#include "outbound/busy.h"
#include "daemon/sockets_layer.h"
#include "runtime/reload.h"
#include "runtime/shutdown.h"
#include "runtime/threads.h"
#include "runtime/file_actions.h"
#include "daemon/status_listener.h"

namespace vornd {

std::atomic<bool> pid_file_written{false};

namespace {

std::atomic<bool> exitfunc_started{false};

constexpr int thread_exit_timeout_seconds = 4;
// How long a waited command has after SIGTERM before SIGKILL.
constexpr int command_grace_seconds = 2;

bool threads_running() {
    return server_count != 0 || client_count != 0 || client_manager_marker != 0 ||
           server_manager_marker != 0;
}

// Wakes every thread that waits on a socket or an event and waits until the managers
// and the sessions have ended. Gives the listening sockets it shut down.
// Waited commands still running at the shutdown are asked to end (SIGTERM to their
// process groups), and killed once the grace is over; the threads waiting for them
// then clean up as after any end of a command.
void stop_waited_commands(int seconds_waited) {
    if (seconds_waited == 0) {
        if (int n = signal_waited_commands(SIGTERM); n > 0)
            write_log(2, "shutdown: %d command(s) still running, sent SIGTERM", n);
    } else if (seconds_waited == command_grace_seconds) {
        if (int n = signal_waited_commands(SIGKILL); n > 0)
            write_log(2, "shutdown: %d command(s) still running after %d s, sent SIGKILL", n, seconds_waited);
    }
}

std::vector<int> stop_threads() {
    std::vector<int> listening;
    int timeouts = 0;
    const auto started = std::chrono::steady_clock::now();
    int seconds_waited = -1;
    while (threads_running()) {
        const int now_waited = static_cast<int>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
        for (int s = seconds_waited + 1; s <= now_waited; ++s) stop_waited_commands(s);
        seconds_waited = std::max(seconds_waited, now_waited);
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
