// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/session.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>

#include "common/clock.h"
#include "host/files.h"
#include "config/config_set.h"
#include "config/nodes.h"
#include "host/errors.h"
#include "log/log.h"
#include "inbound/partial.h"
#include "net/resolve.h"
#include "net/socket.h"
#include "net/tls.h"
#include "net/transport.h"
#include "outbound/busy.h"
#include "outbound/node_files.h"
#include "outbound/queue.h"
#include "runtime/shutdown.h"
#include "runtime/threads.h"
#include "protocol/compress.h"
#include "protocol/frames.h"
#include "protocol/session_hooks.h"
#include "protocol/session_loop.h"
#include "runtime/file_actions.h"
#include "protocol/handshake.h"
#include "common/text.h"
#include "protocol/login_admission.h"
#include "protocol/receiver.h"
#include "protocol/live_view.h"

namespace vornd {

// Carries one session from a connected transport to its close. run_session sets up the state,
// identifies the peer, sends the banner and runs the session loop, then leaves everything else to
// end_session. That step first drains input and flushes output, then judges success, and from that
// result settles the history, the log, the kill list, the partial files and the polls.
// session_deinit comes after all of these because it clears the lists and addresses they read; the
// delayed events run last.
int session_init(session_state& s, int sock, const node_record* called_node,
                 const config_set& cfg)
{
    return session_init(s, plain_transport(sock), called_node, cfg);
}

int session_init(session_state& s, transport link, const node_record* called_node,
                 const config_set& cfg)
{
    const int sock = link.fd;
    s.socket = sock;
    s.link = link;
    // The callback holds references to `s` and `cfg`, so both must stay alive and in place for the
    // whole session.
    s.file_arrived = [&s, &cfg](const std::string& path) { announce_file_arrived(s, path, cfg); };
    s.remote_major = 1;
    s.remote_minor = 0;
    s.inbound = cfg.inbound_nonsecure.empty() ? cfg.inbound : cfg.inbound_nonsecure;
    s.expected_length = -1;
    s.obuf.resize(io_buffer_size);  // untouched until used
    s.ibuf.resize(io_buffer_size);

    s.called_node = called_node;
    // `nd` implies `nr`: a node with only `nd` set gives `nr_flags` 1 and `nd_flags` 2. An
    // incoming session has no called node and starts with both at 0.
    s.nr_flags = called_node && (called_node->nr || called_node->nd) ? 1 : 0;
    s.nd_flags = called_node && called_node->nd ? 2 : 0;

    // TLS already protects the stream; CRYPT is neither offered nor accepted in it.
    s.crypt_mode = s.settings.no_crypt || link.tls ? 0 : crypt_wanted;
    s.password.assign(1, '-');
    s.highest_flavour = 'h';
    s.hide_present = !cfg.aka_rules.empty();

    s.own_extras = method_gz | method_bz2;

    // The send and drain loops depend on this: a socket with nothing to read must give EAGAIN
    // rather than block the session's thread.
    set_socket_nonblocking(sock);
    s.nd_addr = ftn_address();
    s.session_start = current_time();
    write_log(6, "vornp init done, socket # is %i", sock);
    return 1;
}

void session_deinit(session_state& s, const config_set& cfg)
{
    s.read_ahead.reset();
    // A file cut off in mid-reception is ended here while the session's state is still whole, so
    // that a non-empty partial can be kept for a resume.
    if (file_being_received(s)) interrupt_receive(s, cfg);
    s.out.file.reset();
    s.flow.file.reset();

    s.kill_list.clear();
    s.received_files.clear();
    s.not_to_send.clear();

    compress_session_end(s.compress);
    s.compress.input.clear();

    s.obuf = {};
    s.ibuf = {};
    s.out_count = 0;
    s.message_queue.clear();
    s.sent_list.clear();
    s.flow_indexes.clear();

    // Only the first `accepted_count` addresses have their busy flag removed. This has to come
    // before the address list is cleared and the count set to zero below.
    for (int i = 0; i < s.accepted_count && i < int(s.remote_addresses.size()); ++i)
        bsy_remove(s.remote_addresses[static_cast<size_t>(i)], 'b', cfg);

    queue_free(s.queue);
    s.has_queue = false;
    s.remote_addresses.clear();
    s.accepted_count = s.busy_count = 0;
    s.own_addresses.clear();
    s.challenge.clear();
    s.repeated.write_counts();
    write_log(6, "vornp deinit done...");
}

namespace {

// The peer's address texts and the name the logs and the challenge use. Gives the
// resolved host name, or an empty text.
std::string identify_peer(connection_state& s, const char* host_text, const config_set& cfg)
{
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    std::string resolved;
    // This text stays if getpeername fails or the socket is neither IPv4 nor IPv6; "unknown" means
    // that the address was there but could not be turned into text.
    s.peer_address_text = "invalid";
    if (::getpeername(s.socket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (!exit_flag) write_log(1, "getpeername: %s", system_error_text(errno));
    } else if (addr.ss_family == AF_INET || addr.ss_family == AF_INET6) {
        const sockaddr* sa = reinterpret_cast<const sockaddr*>(&addr);
        const outcome numeric = numeric_address_text(sa, len, &s.peer_address_text, &s.peer_port_text);
        if (!numeric) {
            write_log(1, "Error in numeric getnameinfo(): %s (%d)", numeric.text().c_str(), numeric.code());
            s.peer_address_text = "unknown";
        } else if (cfg.backresolv) {
            const outcome named = address_host_name(sa, len, resolved);
            // An address without a name is no error.
            if (!named && named.code() != EAI_NONAME)
                write_log(2, "Error in getnameinfo(): %s (%d)", named.text().c_str(), named.code());
        }
    }

    // An outgoing session keeps the name it was called by, even when the reverse lookup gives
    // another. The resolved name is returned separately so that run_session can show it beside the
    // numeric address.
    if (s.outgoing() && host_text)
        s.peer_name = host_text;
    else
        s.peer_name = resolved.empty() ? s.peer_address_text : resolved;
    return resolved;
}

void log_local_address(const connection_state& s)
{
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(s.socket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (!exit_flag) write_log(1, "getsockname: %s", system_error_text(errno));
        return;
    }
    std::string text;
    const outcome named = numeric_address_text(reinterpret_cast<const sockaddr*>(&addr), len, &text, nullptr);
    if (!named) write_log(2, "Error in getnameinfo(): %s (%d)", named.text().c_str(), named.code());
}

// At most this much of what the peer still sends is read and dropped at the session's
// end: a peer that keeps sending cannot hold the session open, and what it sends past
// this is left to the close.
constexpr size_t max_drained_bytes = 2 * io_buffer_size;

// Reads and drops what the peer still sends (up to max_drained_bytes): what the
// read-ahead stage holds, then, with the stage stopped, what the socket holds.
void drain_input(session_state& s)
{
    size_t drained = 0;
    while (s.read_ahead) {
        ssize_t rc = drained < max_drained_bytes ? s.read_ahead->take(s.ibuf.data(), io_buffer_size - 1) : 0;
        if (rc > 0) {
            drained += static_cast<size_t>(rc);
            continue;
        }
        if (rc < 0 && errno != EAGAIN) s.io_error = true;
        // The stage is stopped before the socket is read directly, so that two readers never take
        // from the same stream. `drained` carries over, so both loops share one allowance.
        s.read_ahead.reset();
        if (s.io_error) return;
    }
    while (drained < max_drained_bytes) {
        ssize_t rc = transport_recv(s.link, s.ibuf.data(), std::min(io_buffer_size - 1, max_drained_bytes - drained));
        if (rc > 0) {
            write_log(9, "Purged %d bytes from input queue", static_cast<int>(rc));
            drained += static_cast<size_t>(rc);
            continue;
        }
        // End of stream, an empty socket or an interrupted call simply ends the draining. Any
        // other error sets `io_error`, which makes end_session skip the flush.
        if (rc < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) s.io_error = true;
        return;
    }
}

constexpr int prelogin_flush_seconds = 5;

// The incoming sessions that count against `maxservers`, this one included: the slots
// taken when the accept loop gave this session one (a newer configuration may allow
// fewer), else the running session threads.
int incoming_sessions(const connection_state& s)
{
    if (!s.settings.admission) return server_count;
    const admission_occupancy now = admission_occupancy_now();
    return now.waiting + now.logged_in;
}

// Sends what is still queued or pending. A peer that takes nothing gets `timeout`
// seconds to make room, or a few seconds before its login.
void flush_output(session_state& s, const config_set& cfg)
{
    // With a timeout of 300 the wait is 300000 ms after login but 5000 ms before it; a timeout of
    // 3 gives 3000 ms in both cases. The limit applies to each wait, so a peer that keeps taking
    // data starts a new one each time.
    const int wait_ms = awaiting_login(s) ? std::min(cfg.timeout, prelogin_flush_seconds) * 1000
                                          : cfg.timeout * 1000;
    while (!s.message_queue.empty() || s.out_count != 0) {
        int rc = send_step(s, cfg);
        if (rc == 0) return;
        if (rc == 2) {
            bool readable = false, writable = false;
            if (transport_wait(s.link, false, true, wait_ms, readable, writable) <= 0)
                return;
        }
    }
}

bool session_succeeded(const session_state& s)
{
    // Both sides must have sent M_EOB, every sent file must be confirmed, no M_GET may be open and
    // no file may be half way. What drain_input dropped was never parsed, so an M_GOT among it
    // does not count.
    return s.our_eob_sent && s.peer_eob_received && sent_list_empty(s) &&
           s.pending_get_count == 0 && !file_being_received(s) && !file_being_sent(s);
}

void process_kill_list(const sender_state& s, bool success)
{
    write_log(6, "processing kill list");
    for (const kill_entry& k : s.kill_list)
        if (k.action != 's' || success) delete_file(k.path);
}

void log_summary(session_state& s, bool success)
{
    // Ended to make room before a byte came: counted by the server manager instead.
    const int level = ended_silently_for_room(s) ? 5 : 2;
    release_start_lines(s);
    const char* prefix = "";
    // This stays for an incoming session that ended before the peer gave an address.
    std::string who = "?";
    if (s.outgoing()) {
        prefix = "to ";
        who = format_ftn_address(s.called_node->address);
    } else if (!s.remote_addresses.empty()) {
        prefix = "from ";
        who = format_ftn_address(s.remote_addresses.front());
    }
    write_log(level, "done (%s%s, %s, S/R: %i/%i (%" PRIu64 "/%" PRIu64 " bytes))", prefix, who.c_str(),
              success ? "OK" : "failed", s.files_sent, s.files_received, s.bytes_sent,
              s.bytes_received);
}

bool end_session(session_state& s, const config_set& cfg)
{
    // Input goes first because closing a TCP socket with unread data can send a reset, which may
    // destroy output still on its way to the peer. Draining can itself set `io_error`, hence the
    // second test before the flush.
    if (!s.io_error) drain_input(s);
    s.read_ahead.reset();
    if (!s.io_error) flush_output(s, cfg);

    bool success = session_succeeded(s);
    record_session_history(!success, s, cfg);
    log_summary(s, success);
    live_view_end(success);
    process_kill_list(s, success);
    if (success) {
        remove_session_partials(s, cfg);
        if (s.outgoing()) good_try(s.called_node->address, "CONNECT/BND", cfg);
    } else {
        // session_init starts the flavour at 'h', so a failed call that took up nothing better
        // creates no poll. The cast is needed because tolower is undefined for negative char
        // values.
        char flavour = static_cast<char>(std::tolower(static_cast<unsigned char>(s.highest_flavour)));
        if (s.outgoing() && flavour != 'h') {
            write_log(4, "restoring poll with `%c' flavour", flavour);
            create_poll(s.called_node->address, flavour, cfg);
        }
    }

    // This does not depend on success: a session that ended well but had files skipped still holds
    // the node, for 3600 seconds from now if `hold_skipped` is 3600.
    if (s.outgoing() && s.skipped && cfg.hold_skipped > 0) {
        write_log(2, "holding skipped mail for %lu sec", static_cast<unsigned long>(cfg.hold_skipped));
        hold_node(s.called_node->address, current_time() + cfg.hold_skipped, cfg);
    }

    // The busy flags are gone and the files closed before the event actions start.
    // `delayed_events` is left out of the clearing so that it is still there for the next line.
    session_deinit(s, cfg);
    run_session_delayed_events(s.delayed_events);
    write_log(4, "session closed, quitting...");
    return success;
}

}  // namespace

bool run_session(int sock, const node_record* called_node, const char* host_text,
                 const config_set& cfg, const session_settings& settings)
{
    return run_session(plain_transport(sock), called_node, host_text, cfg, settings);
}

// The log cuts a message at 1023 characters.
constexpr std::size_t start_line_size = 1024;

bool run_session(transport link, const node_record* called_node, const char* host_text,
                 const config_set& cfg, const session_settings& settings)
{
    session_state s;
    s.settings = settings;
    session_init(s, link, called_node, cfg);
    if (host_text) s.host_text = host_text;

    std::string resolved = identify_peer(s, host_text, cfg);
    const char* direction = s.outgoing() ? "outgoing" : "incoming";
    std::vector<std::string> start;
    if (!resolved.empty())
        start.push_back(format_bounded(start_line_size, "%s session with %s [%s] (%s)", direction, resolved.c_str(),
                                       s.peer_address_text.c_str(), s.peer_port_text.c_str()));
    else
        start.push_back(format_bounded(start_line_size, "%s session with %s (%s)", direction, s.peer_name.c_str(),
                                       s.peer_port_text.c_str()));
    if (link.tls)
        start.push_back(format_bounded(start_line_size, "TLS session with %s (%s, %s)", s.peer_name.c_str(),
                                       link.tls->version().c_str(), link.tls->cipher().c_str()));
    // The lines are held rather than written at once; they are released when the session is
    // refused for lack of room, or at the latest by log_summary.
    hold_start_lines(s, std::move(start));
    log_local_address(s);
    live_view_begin(s);

    if (send_banner(s, cfg) != 0) {
        // The count includes this session, so with `maxservers` at 10 the tenth is served and the
        // eleventh refused. M_BSY is only queued here; flush_output in end_session sends it, and
        // the session counts as failed because no M_EOB was exchanged.
        if (!s.outgoing() && incoming_sessions(s) > cfg.maxservers) {
            release_start_lines(s);
            write_log(1, "too many servers");
            queue_message(s, M_BSY, "Too many servers", "");
        } else {
            session_loop(s, cfg);
        }
    }
    // This runs even when the banner failed and the loop was skipped, and before end_session,
    // which clears the peer's addresses and the login counts.
    record_login_outcome(s, cfg);
    return end_session(s, cfg);
}

}  // namespace vornd
