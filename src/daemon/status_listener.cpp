// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon/status_listener.h"

#include <microhttpd.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "common/clock.h"
#include "config/config_set.h"
#include "daemon/status_refusals.h"
#include "daemon/status_render.h"
#include "daemon/status_request.h"
#include "host/errors.h"
#include "host/shared_library.h"
#include "log/log.h"
#include "net/resolve.h"
#include "net/socket.h"

namespace vornd {

namespace {

// Serves the status listener's HTTP requests through function pointers taken from a library loaded
// at run time. Starting goes in a fixed order: load the library, open the socket, then hand both
// to the HTTP daemon, which calls answer() in its own thread. A request is first routed to a
// verdict; a refusal is counted and answered with a short text, while the other routes take one
// snapshot and render it as page, JSON or metrics. The function table is filled before the daemon
// starts, and the refusal log is shared with the thread that ticks it.
constexpr unsigned max_connections = 32;
constexpr std::size_t connection_memory = 16 * 1024;  // the request head must fit
constexpr unsigned idle_timeout_seconds = 10;

// Non-null while a listener runs. Start and stop both test it, so a second start or a stop without
// a start does nothing.
MHD_Daemon* running_daemon = nullptr;  // start-up and the exit sequence only

// The library, loaded only when a listener is configured, so that a daemon without
// one carries none of it (nor its TLS libraries).
constexpr const char* library_soname = "libmicrohttpd.so.12";
// decltype takes each pointer type from the library's header without referring to the function
// itself, so the types are checked at compile time and no link to the library arises.
struct http_library {
    // The pointers below are addresses inside this library and hold good only while it stays
    // loaded.
    shared_library handle;
    decltype(&MHD_start_daemon) start_daemon = nullptr;
    decltype(&MHD_stop_daemon) stop_daemon = nullptr;
    decltype(&MHD_create_response_from_buffer) create_response = nullptr;
    decltype(&MHD_add_response_header) add_header = nullptr;
    decltype(&MHD_queue_response) queue_response = nullptr;
    decltype(&MHD_destroy_response) destroy_response = nullptr;
    decltype(&MHD_lookup_connection_value) lookup_value = nullptr;
};
http_library mhd;

// F is deduced from the table's member, so the looked-up address is cast to exactly the type that
// member was declared with.
template <typename F>
bool find_function(F& out, const char* name, std::string& failure) {
    out = reinterpret_cast<F>(mhd.handle.find(name, failure));
    return out != nullptr;
}

bool load_library(std::string& failure) {
    if (mhd.start_daemon) return true;
    // The handle has to be loaded first because the lookups search in it. The chain stops at the
    // first step that fails, so the failure text belongs to that step.
    return mhd.handle.load(library_soname, failure) &&
           find_function(mhd.start_daemon, "MHD_start_daemon", failure) &&
           find_function(mhd.stop_daemon, "MHD_stop_daemon", failure) &&
           find_function(mhd.create_response, "MHD_create_response_from_buffer", failure) &&
           find_function(mhd.add_header, "MHD_add_response_header", failure) &&
           find_function(mhd.queue_response, "MHD_queue_response", failure) &&
           find_function(mhd.destroy_response, "MHD_destroy_response", failure) &&
           find_function(mhd.lookup_value, "MHD_lookup_connection_value", failure);
}

// What was refused, and its line a minute.
status_refusal_log refusals;

// Every answer, refusals included, passes through here and so carries the same caching and content
// headers.
MHD_Result send_body(MHD_Connection* connection, unsigned code, std::string body, const char* type) {
    // The body is a local string that dies when this function returns, perhaps before the bytes
    // are sent, so the library must make its own copy.
    MHD_Response* response = mhd.create_response(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    mhd.add_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    mhd.add_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    mhd.add_header(response, "X-Content-Type-Options", "nosniff");
    mhd.add_header(response, "Content-Security-Policy",
                            "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'");
    // HTTP requires a 405 to name the methods allowed and a 401 to name the authentication scheme.
    if (code == MHD_HTTP_METHOD_NOT_ALLOWED) mhd.add_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    if (code == MHD_HTTP_UNAUTHORIZED)
        mhd.add_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer realm=\"vornd\"");
    MHD_Result rc = mhd.queue_response(connection, code, response);
    // Queueing takes the library's own reference to the response. This drops ours, so it has to
    // come after the queueing and is needed whether or not that succeeded.
    mhd.destroy_response(response);
    return rc;
}

MHD_Result answer(void*, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, size_t* upload_size, void** request_state) {
    // A body is never read: the answer goes out on the first call.
    if (*request_state == nullptr) *request_state = connection;
    *upload_size = 0;
    ConfigRef cfg;
    // MHD_NO makes the library close the connection without an answer.
    if (!cfg) return MHD_NO;
    const char* authorization = mhd.lookup_value(connection, MHD_HEADER_KIND,
                                                            MHD_HTTP_HEADER_AUTHORIZATION);
    // The library may hand over null for a header the client did not send; an empty string stands
    // in for it, and routing sees only real strings.
    const status_verdict v = route_status_request(method ? method : "", url ? url : "",
                                                  authorization ? authorization : "", cfg->status_token);
    // Refusals leave before the snapshot is taken, so they cost a counter and a short text but no
    // look at the queue or history.
    if (v.route == status_route::refused) {
        refusals.refused(v.refusal, status_refusal_log::clock::now());
        const char* text = v.http_status == 401 ? "token required\n"
                         : v.http_status == 405 ? "only GET and HEAD\n" : "not found\n";
        return send_body(connection, static_cast<unsigned>(v.http_status), text, "text/plain; charset=utf-8");
    }
    // The refusal totals are copied out under their own lock and passed along, so one snapshot
    // feeds whichever renderer is chosen.
    const status_snapshot snapshot = take_status_snapshot(*cfg, refusals.totals());
    switch (v.route) {
        case status_route::page:
            return send_body(connection, MHD_HTTP_OK, render_page(snapshot), "text/html; charset=utf-8");
        case status_route::json:
            return send_body(connection, MHD_HTTP_OK, render_json(snapshot), "application/json");
        default:
            return send_body(connection, MHD_HTTP_OK, render_metrics(snapshot),
                             "text/plain; version=0.0.4; charset=utf-8");
    }
}

// The library's own messages (a connection refused at the limit, a bad request head):
// details, not worth a line at the usual levels.
void library_log(void*, const char* format, va_list args) {
    // A longer message is cut to 255 characters plus the terminating zero.
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // The message goes in as an argument, not as the format, so a percent sign in it is printed as
    // it is.
    write_log(7, "status listener: %s", line.c_str());
}

// The listening socket of `status-listen`: the first address its host resolves to
// (every IPv4 address when it names none).
int open_status_socket(const config_set& cfg, std::string& failure) {
    // The address used below points into this object, which therefore has to live until bind() is
    // done.
    resolved_addresses addrs;
    const std::string& host = cfg.status_listen_host;
    if (const outcome lookup = resolve_tcp(host.empty() ? "0.0.0.0" : host.c_str(), cfg.status_port.c_str(),
                                           true, AF_UNSPEC, addrs);
        !lookup || addrs.empty()) {
        failure = !lookup ? lookup.text() : "no address";
        return -1;
    }
    const addrinfo& ai = *addrs.first();
    // The family follows the resolved address, so a host may be IPv4 or IPv6. Close-on-exec keeps
    // started programs from inheriting the socket, and non-blocking keeps accept() from hanging
    // when a client has already gone.
    int fd = ::socket(ai.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        failure = system_error_text(errno);
        return -1;
    }
    (void)set_listen_options(fd, ai.ai_family);  // the bind below says what matters
    if (::bind(fd, ai.ai_addr, ai.ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
        // errno is read before close(), which may overwrite it.
        failure = system_error_text(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool start_status_listener(const config_set& cfg) {
    // No port means that no listener is wanted, which counts as success.
    if (cfg.status_port.empty() || running_daemon) return true;
    // For the log lines only: an empty host with port 8080 reads "*:8080".
    const std::string where = (cfg.status_listen_host.empty() ? std::string("*") : cfg.status_listen_host) +
                              ":" + cfg.status_port;
    std::string failure;
    if (!load_library(failure)) {
        write_log(1, "status-listen %s: cannot load %s: %s; no status listener", where.c_str(),
                  library_soname, failure.c_str());
        return false;
    }
    int fd = open_status_socket(cfg, failure);
    if (fd < 0) {
        write_log(1, "status-listen %s: %s; no status listener", where.c_str(), failure.c_str());
        return false;
    }
    // The port argument is 0 because the socket is already bound. The options are variadic and
    // read by type, so the limit and the timeout must stay unsigned int and the memory limit
    // size_t; another type would be misread. Once started, the daemon owns the socket and closes
    // it when stopped.
    running_daemon = mhd.start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_USE_ERROR_LOG, 0, nullptr, nullptr,
        answer, nullptr,
        MHD_OPTION_LISTEN_SOCKET, fd,
        MHD_OPTION_CONNECTION_LIMIT, max_connections,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, connection_memory,
        MHD_OPTION_CONNECTION_TIMEOUT, idle_timeout_seconds,
        MHD_OPTION_EXTERNAL_LOGGER, library_log, nullptr,
        MHD_OPTION_END);
    if (!running_daemon) {
        ::close(fd);
        write_log(1, "status-listen %s: the HTTP server did not start; no status listener", where.c_str());
        return false;
    }
    write_log(3, "status listener on %s%s", where.c_str(), cfg.status_token.empty() ? "" : " (token required)");
    return true;
}

void stop_status_listener() {
    if (!running_daemon) return;
    // The daemon goes first: after it no request can be refused any more, so the flush below
    // covers the last ones.
    mhd.stop_daemon(running_daemon);
    running_daemon = nullptr;
    refusals.flush(status_refusal_log::clock::now());
}

void tick_status_listener(std::chrono::steady_clock::time_point now) { refusals.tick(now); }

std::chrono::steady_clock::time_point status_listener_next_tick() { return refusals.next_tick(); }

}  // namespace vornd
