// SPDX-License-Identifier: GPL-2.0-or-later
// TLS under a session: the contexts built from a configuration's TLS settings (the
// answering side's certificate chain and key, the calling side's trusted authorities)
// and one TLS connection over a connected socket. Only TLS 1.2 and later are spoken,
// with the library's default cipher suites; renegotiation is refused.
//
// Threads: a tls_contexts is shared read-only by every session of its configuration;
// a tls_connection belongs to the one session thread that made it.
// Errors: the set-up and the handshakes give an outcome (common/outcome.h) whose text
// is a one-line reason for the caller's log line (its code is 0); nothing here logs,
// and no key material ever reaches a reason text. A read or write that fails gives -1
// with errno, and reason() for a protocol failure.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "common/outcome.h"
#include "config/tls_pin.h"

struct ssl_ctx_st;
struct ssl_st;

namespace vornd {

// What TLS sessions of one configuration use. Immutable once made.
class tls_contexts {
public:
    ~tls_contexts();
    tls_contexts(const tls_contexts&) = delete;
    tls_contexts& operator=(const tls_contexts&) = delete;

    // Null when the configuration answers no TLS sessions.
    ssl_ctx_st* server() const { return server_; }
    ssl_ctx_st* client() const { return client_; }

private:
    friend outcome make_tls_contexts(const std::string&, const std::string&, const std::string&,
                                     std::shared_ptr<const tls_contexts>&);
    tls_contexts() = default;
    ssl_ctx_st* server_ = nullptr;
    ssl_ctx_st* client_ = nullptr;
};

// Builds the contexts. With `certificate` and `key` not empty, the answering context:
// the PEM chain and the PEM key, which must belong together; the key file must be a
// regular file that no one but the daemon's user (or root, its owner) can read. The
// calling context always: authorities from `ca_file` (PEM), or the system's trusted
// ones when it is empty. Gives them in `contexts`; on failure `contexts` is null and
// the outcome names the file and what is wrong with it.
outcome make_tls_contexts(const std::string& certificate, const std::string& key,
                          const std::string& ca_file, std::shared_ptr<const tls_contexts>& contexts);

// What the calling side checks of the answering side's certificate. Without pins: a
// chain to a trusted authority and `host` (a DNS name or an IP literal) in the
// certificate. With pins: the public key of the certificate must match one of them;
// chain and name are not needed then.
struct tls_peer_check {
    std::string host;
    std::vector<tls_pin> pins;
};

// One TLS connection over a socket it does not own. Reads and writes never block:
// when one cannot go on, wanted_events() says which readiness of the socket it waits
// for (poll events), and the call is repeated with the same arguments then.
class tls_connection {
public:
    ~tls_connection();
    tls_connection(const tls_connection&) = delete;
    tls_connection& operator=(const tls_connection&) = delete;

    // Reads up to `len` bytes: the count; 0 when the peer closed the stream; -1 with
    // errno EAGAIN (would block), a system error, or EPROTO (reason()).
    long read(void* data, unsigned long len);
    // Writes up to `len` bytes (a partial write counts): like read, never 0.
    long write(const void* data, unsigned long len);
    // Bytes already deciphered and waiting to be read: no socket event will come for
    // them.
    bool has_pending() const;
    // The poll events a blocked read, or a blocked write, waits for.
    short read_events() const { return read_events_; }
    short write_events() const { return write_events_; }

    // "TLSv1.3" and the like; the cipher suite name.
    std::string version() const;
    std::string cipher() const;
    // The reason of the last EPROTO failure.
    const std::string& reason() const { return reason_; }

    // Sends the closing alert once, without waiting for anything.
    void close_notify();

private:
    friend outcome tls_accept(const tls_contexts&, int, int, std::unique_ptr<tls_connection>&);
    friend outcome tls_connect(const tls_contexts&, int, const tls_peer_check&, int,
                               std::unique_ptr<tls_connection>&);
    // The handshake of either side: `check` null answers, else calls.
    static std::unique_ptr<tls_connection> handshake(ssl_ctx_st* ctx, int sock,
                                                     const tls_peer_check* check,
                                                     int timeout_seconds, std::string& error);
    explicit tls_connection(ssl_st* ssl) : ssl_(ssl) {}
    // Maps the result of one read or write; `events` is what the call waits for next.
    long finish_call(int rc, unsigned long done, short& events, short ready_event);

    ssl_st* ssl_;
    short read_events_;         // poll events a blocked read waits for
    short write_events_;        // the same for a blocked write
    bool failed_ = false;       // a fatal error: no closing alert may follow
    std::string reason_;
};

// The longest a handshake may take, whatever the session's `timeout`: a caller that
// stalls it holds a thread no longer than this.
inline constexpr int max_handshake_seconds = 60;

// The time-out of a handshake for a session whose `timeout` is `session_timeout`.
inline int handshake_timeout(int session_timeout)
{
    return session_timeout < max_handshake_seconds ? session_timeout : max_handshake_seconds;
}

// Frees what the library keeps for the calling thread (its random generators). A
// thread that used TLS calls it as its last TLS act, before it signals its end, so
// that nothing of it is left when the process ends right after.
void tls_release_thread();

// The answering side's handshake on an accepted socket (made non-blocking here), at
// most `timeout_seconds`. Gives the connection in `conn`; a failure (it fails, times
// out, or the process begins to shut down: the exit routine shuts the socket down,
// which ends the wait) leaves `conn` null and says why.
outcome tls_accept(const tls_contexts& contexts, int sock, int timeout_seconds,
                   std::unique_ptr<tls_connection>& conn);

// The calling side's handshake and certificate check on a connected socket (made
// non-blocking here). Gives the connection in `conn`; a failure leaves it null and
// names what failed.
outcome tls_connect(const tls_contexts& contexts, int sock, const tls_peer_check& check,
                    int timeout_seconds, std::unique_ptr<tls_connection>& conn);

}  // namespace vornd
