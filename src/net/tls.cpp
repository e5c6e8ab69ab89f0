// SPDX-License-Identifier: GPL-2.0-or-later
#include "net/tls.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/unique_fd.h"
#include "host/errors.h"
#include "runtime/shutdown.h"

namespace vornd {

namespace {

// Builds TLS contexts from certificate, key and authority files, and runs TLS connections over
// sockets through a BIO of its own. make_tls_contexts comes first; tls_accept and tls_connect then
// hand one of its contexts to tls_connection::handshake, which works against a deadline on a
// non-blocking socket. After that, read and write make one library call each and pass its result
// through finish_call, which turns it into a count or an errno value and records the poll events
// to wait for. The library's error queue belongs to the thread, so it is cleared before calls
// whose result SSL_get_error interprets.
constexpr size_t max_key_file = 1 << 20;

// ---- errors

// The first reason on the library's error queue of this thread, which is cleared.
std::string library_reason(const char* fallback)
{
    // The oldest entry is nearest the cause; later ones are dropped so that they cannot be blamed
    // on the next call. `fallback` covers an empty queue and a code without a reason text.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : fallback;
}

// ---- a socket BIO whose writes never raise SIGPIPE

int bio_write(BIO* bio, const char* data, int len)
{
    // A retry flag left from an earlier blocked call would make a real error look like a block.
    BIO_clear_retry_flags(bio);
    ssize_t rc = ::send(BIO_get_fd(bio, nullptr), data, static_cast<size_t>(len), MSG_NOSIGNAL);
    // The flag turns a full socket buffer or a signal into SSL_ERROR_WANT_WRITE; other failures
    // surface as SSL_ERROR_SYSCALL with errno as send left it.
    if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(bio);
    return static_cast<int>(rc);
}

int bio_read(BIO* bio, char* data, int len)
{
    BIO_clear_retry_flags(bio);
    ssize_t rc = ::recv(BIO_get_fd(bio, nullptr), data, static_cast<size_t>(len), 0);
    // A 0 from recv, the end of the stream, sets no flag: a retry would wait for data that cannot
    // come.
    if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_read(bio);
    return static_cast<int>(rc);
}

int bio_puts(BIO* bio, const char* text)
{
    return bio_write(bio, text, static_cast<int>(std::strlen(text)));
}

long bio_ctrl(BIO* bio, int cmd, long num, void* ptr)
{
    switch (cmd) {
    case BIO_C_SET_FD:
        // The descriptor itself is kept in the data pointer, so there is nothing to allocate or
        // free. The close flag in `num` is ignored: the socket stays the caller's to close.
        BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(*static_cast<int*>(ptr))));
        BIO_set_init(bio, 1);
        return 1;
    case BIO_C_GET_FD: {
        int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
        if (ptr) *static_cast<int*>(ptr) = fd;
        return fd;
    }
    // Nothing is buffered here, but the library flushes during a handshake and takes 0 for a
    // failure.
    case BIO_CTRL_FLUSH:
        return 1;
    default:
        return 0;
    }
}

const BIO_METHOD* socket_method()
{
    // Built once, even when several threads arrive together, and kept for the life of the process,
    // since the BIOs of running connections point to it.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "vornd socket");
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_puts(m, bio_puts);
        BIO_meth_set_ctrl(m, bio_ctrl);
        return m;
    }();
    return method;
}

// ---- contexts

struct ctx_holder {
    SSL_CTX* ctx = nullptr;
    ~ctx_holder() { SSL_CTX_free(ctx); }
    // Empties the holder so that its destructor frees nothing; a return without this call frees
    // the half-built context.
    SSL_CTX* release() { SSL_CTX* c = ctx; ctx = nullptr; return c; }
};

SSL_CTX* new_context(const SSL_METHOD* method)
{
    SSL_CTX* ctx = SSL_CTX_new(method);
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // Idle sessions give their record buffers back; a write may resume from a buffer
    // whose address moved, and may be taken in part.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                              SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ctx;
}

// Reads the key file after checking who may read it. False with `error` set.
bool read_key_file(const std::string& path, std::string& pem, std::string& error)
{
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        error = path + ": " + system_error_text(errno);
        return false;
    }
    struct stat st {};
    // Asked of the open descriptor and not of the path, so that the file checked is the file read
    // even if the path is replaced in between.
    if (::fstat(fd.get(), &st) != 0) {
        error = path + ": " + system_error_text(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + ": the key file is not a regular file";
        return false;
    }
    // An owner can grant himself read permission at any time, so the owner counts besides the
    // mode. Mode 0640 fails by S_IRGRP; mode 0600 owned by a third user fails by foreign_owner.
    bool foreign_owner = st.st_uid != ::geteuid() && st.st_uid != 0;
    if ((st.st_mode & (S_IRGRP | S_IROTH)) || foreign_owner) {
        char text[200];
        std::snprintf(text, sizeof text,
                      ": the key file may be read by others than the daemon's user "
                      "(mode %04o, owner %u); make it readable by that user alone (chmod 600)",
                      static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid));
        error = path + text;
        return false;
    }
    // The limit also keeps the size within the int that load_key passes to BIO_new_mem_buf. A file
    // of exactly 1048576 bytes still passes.
    if (st.st_size <= 0 || static_cast<size_t>(st.st_size) > max_key_file) {
        error = path + ": the key file is empty or too large";
        return false;
    }
    // Sized once before reading: a string that grew would leave pieces of the key in freed memory,
    // where load_key could not wipe them.
    pem.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < pem.size()) {
        ssize_t rc = ::read(fd.get(), pem.data() + done, pem.size() - done);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) break;
        done += static_cast<size_t>(rc);
    }
    pem.resize(done);
    return true;
}

// The certificate must be in `ctx` already, because the key is tested against it.
bool load_key(SSL_CTX* ctx, const std::string& path, std::string& error)
{
    std::string pem;
    if (!read_key_file(path, pem, error)) {
        OPENSSL_cleanse(pem.data(), pem.size());
        return false;
    }
    // The BIO reads straight from `pem` without a copy, so the text may be wiped only after the
    // parse.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!key) {
        error = path + ": no private key in PEM form (" + library_reason("unreadable") + ")";
        return false;
    }
    // The context takes its own reference, so this one is dropped whatever the result.
    int ok = SSL_CTX_use_PrivateKey(ctx, key);
    EVP_PKEY_free(key);
    if (ok != 1) {
        error = path + ": the key does not fit the certificate (" + library_reason("unusable key") + ")";
        return false;
    }
    // SSL_CTX_use_PrivateKey compares only with a certificate of the same key type. An RSA key
    // beside an EC certificate is accepted there and caught here.
    if (SSL_CTX_check_private_key(ctx) != 1) {
        error = path + ": the key does not fit the certificate (" + library_reason("key values mismatch") + ")";
        return false;
    }
    return true;
}

SSL_CTX* make_server_context(const std::string& certificate, const std::string& key,
                             std::string& error)
{
    ctx_holder holder;
    holder.ctx = new_context(TLS_server_method());
    if (!holder.ctx) {
        error = library_reason("cannot make a TLS context");
        return nullptr;
    }
    if (SSL_CTX_use_certificate_chain_file(holder.ctx, certificate.c_str()) != 1) {
        error = certificate + ": " + library_reason("no certificate chain in PEM form");
        return nullptr;
    }
    if (!load_key(holder.ctx, key, error)) return nullptr;
    SSL_CTX_set_session_cache_mode(holder.ctx, SSL_SESS_CACHE_OFF);
    // The count turns off TLS 1.3 tickets, SSL_OP_NO_TICKET those of TLS 1.2. With the cache off
    // too, no session is resumed and each connection makes a full handshake.
    SSL_CTX_set_num_tickets(holder.ctx, 0);
    SSL_CTX_set_options(holder.ctx, SSL_OP_NO_TICKET | SSL_OP_CIPHER_SERVER_PREFERENCE);
    return holder.release();
}

SSL_CTX* make_client_context(const std::string& ca_file, std::string& error)
{
    ctx_holder holder;
    holder.ctx = new_context(TLS_client_method());
    if (!holder.ctx) {
        error = library_reason("cannot make a TLS context");
        return nullptr;
    }
    // A `ca_file` replaces the system's authorities; it does not add to them.
    int ok = ca_file.empty() ? SSL_CTX_set_default_verify_paths(holder.ctx)
                             : SSL_CTX_load_verify_locations(holder.ctx, ca_file.c_str(), nullptr);
    if (ok != 1) {
        error = (ca_file.empty() ? std::string("the system's trusted authorities") : ca_file) + ": " +
                library_reason("no certificates in PEM form");
        return nullptr;
    }
    SSL_CTX_set_session_cache_mode(holder.ctx, SSL_SESS_CACHE_OFF);
    return holder.release();
}

// ---- handshakes

bool is_ip_literal(const std::string& host)
{
    // Room for the longer of the two address forms. Brackets or a port make the text no literal:
    // "::1" is one, "[::1]" is not.
    unsigned char buf[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The SHA-256 of a certificate's public key; false when it cannot be computed.
bool public_key_digest(X509* cert, tls_pin& digest)
{
    // A null pointer makes the library allocate the DER bytes. They hold the algorithm as well as
    // the key, so a pin must cover both; a renewed certificate with the same key keeps its digest.
    unsigned char* der = nullptr;
    int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    if (len <= 0) return false;
    unsigned int digest_len = 0;
    bool hashed = EVP_Digest(der, static_cast<size_t>(len), digest.data(), &digest_len, EVP_sha256(),
                             nullptr) == 1;
    OPENSSL_free(der);
    return hashed && digest_len == digest.size();
}

// The certificate check of a call with pins: the chain is not asked about, only
// whether the peer's own certificate carries a pinned key.
int verify_pinned(int, X509_STORE_CTX* store)
{
    // Depth 0 is the peer's own certificate. Errors further up the chain are passed over, as is
    // the library's verdict in the unnamed first argument.
    if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
    // The callback gets only the store; the connection is found from it, and the pins from the
    // connection's app data.
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const auto* check = static_cast<const tls_peer_check*>(SSL_get_app_data(ssl));
    tls_pin digest{};
    if (check && public_key_digest(X509_STORE_CTX_get_current_cert(store), digest))
        for (const tls_pin& pin : check->pins)
            if (CRYPTO_memcmp(pin.data(), digest.data(), digest.size()) == 0) {
                // Removes an error such as an unknown issuer, which would otherwise stay as the
                // verify result of an accepted certificate.
                X509_STORE_CTX_set_error(store, X509_V_OK);
                return 1;
            }
    // Also reached when no digest could be computed. handshake_reason recognises this code and
    // words the failure as a pin mismatch.
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

// Sets up what the calling side checks; false when the library refuses the name.
// `check` must outlive the handshake.
bool prepare_check(SSL* ssl, const tls_peer_check& check)
{
    // The server name extension carries DNS names only, so a literal is not sent. With pins the
    // name still goes out, as the server may choose its certificate by it.
    bool literal = is_ip_literal(check.host);
    if (!literal && !check.host.empty() && SSL_set_tlsext_host_name(ssl, check.host.c_str()) != 1)
        return false;
    if (!check.pins.empty()) {
        // verify_pinned reads this pointer back as const, so the cast changes nothing in `check`.
        SSL_set_app_data(ssl, const_cast<tls_peer_check*>(&check));
        SSL_set_verify(ssl, SSL_VERIFY_PEER, verify_pinned);
        return true;
    }
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    // An address is compared with the certificate's IP entries, not with its DNS names.
    if (literal) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), check.host.c_str()) == 1;
    // A wildcard must fill its whole label: "*" may match there, "w*" may not.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set1_host(ssl, check.host.c_str()) == 1;
}

// Why a handshake failed, in words for the log.
std::string handshake_reason(SSL* ssl, int ssl_error, bool calling)
{
    // Asked first, because a refused certificate also leaves a general library error that says
    // less. The answering side requests no certificate, so the result counts only when calling.
    long verify = SSL_get_verify_result(ssl);
    if (calling && verify == X509_V_ERR_APPLICATION_VERIFICATION) {
        ERR_clear_error();
        return "certificate check failed: the public key matches no pin of the node";
    }
    if (calling && verify != X509_V_OK) {
        ERR_clear_error();
        return std::string("certificate check failed: ") + X509_verify_cert_error_string(verify);
    }
    if (ssl_error == SSL_ERROR_SYSCALL) {
        // drive_handshake sets errno to 0 before each try, so 0 here means that the stream ended
        // without a system error.
        int err = errno;
        ERR_clear_error();
        return err ? system_error_text(err) : "connection closed during the handshake";
    }
    if (ssl_error == SSL_ERROR_ZERO_RETURN) return "connection closed during the handshake";
    return library_reason("handshake failed");
}

int wait_ms_until(std::chrono::steady_clock::time_point deadline)
{
    // Rounded down to whole milliseconds: 0.9 ms left counts as 0, which the caller takes for a
    // time-out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    return static_cast<int>(std::min<long long>(left.count(), INT_MAX));
}

// Drives the handshake to its end; false with `error` set.
bool drive_handshake(SSL* ssl, int sock, bool calling, int timeout_seconds, std::string& error)
{
    // One deadline for the whole handshake: a peer that sends a byte now and then gains no time by
    // it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    for (;;) {
        // Looked at before each try, so a wait ended by a signal or by a shut-down socket leads
        // back here.
        if (exit_flag) {
            error = "the process is shutting down";
            return false;
        }
        ERR_clear_error();
        errno = 0;
        int rc = SSL_do_handshake(ssl);
        if (rc == 1) return true;
        int ssl_error = SSL_get_error(ssl, rc);
        short events = 0;
        if (ssl_error == SSL_ERROR_WANT_READ) events = POLLIN;
        else if (ssl_error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
        else {
            error = handshake_reason(ssl, ssl_error, calling);
            return false;
        }
        int wait_ms = wait_ms_until(deadline);
        // A socket error or hang-up ends the poll too. `revents` is not read, since the next
        // SSL_do_handshake meets the failure and yields its reason.
        pollfd p{sock, events, 0};
        int ready = wait_ms > 0 ? ::poll(&p, 1, wait_ms) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            error = system_error_text(errno);
            return false;
        }
        if (ready == 0) {
            error = "no handshake within the time-out";
            return false;
        }
    }
}

void set_nonblocking(int sock)
{
    int flags = ::fcntl(sock, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(sock, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

std::unique_ptr<tls_connection> tls_connection::handshake(SSL_CTX* ctx, int sock,
                                                         const tls_peer_check* check,
                                                         int timeout_seconds, std::string& error)
{
    ERR_clear_error();
    SSL* ssl = SSL_new(ctx);
    if (!ssl) {
        error = library_reason("cannot make a TLS connection");
        return nullptr;
    }
    // Owns `ssl` from here on, so each early return frees it, together with the BIO once that is
    // attached.
    std::unique_ptr<tls_connection> conn(new tls_connection(ssl));
    conn->read_events_ = POLLIN;
    conn->write_events_ = POLLOUT;
    BIO* bio = BIO_new(socket_method());
    if (!bio) {
        error = library_reason("cannot make a TLS connection");
        return nullptr;
    }
    BIO_set_fd(bio, sock, BIO_NOCLOSE);
    // One BIO serves both directions, and SSL_set_bio takes over its single reference.
    SSL_set_bio(ssl, bio, bio);
    // On a blocking socket a stalled peer could hold SSL_do_handshake inside recv, out of reach of
    // the deadline.
    set_nonblocking(sock);
    if (check) {
        SSL_set_connect_state(ssl);
        if (!prepare_check(ssl, *check)) {
            error = "cannot check the certificate for " + check->host;
            ERR_clear_error();
            return nullptr;
        }
    } else {
        SSL_set_accept_state(ssl);
    }
    bool done = drive_handshake(ssl, sock, check != nullptr, timeout_seconds, error);
    // `check` belongs to the caller and may be gone after this call. Renegotiation is off, so no
    // later certificate check needs it.
    SSL_set_app_data(ssl, nullptr);
    if (!done) return nullptr;
    return conn;
}

void tls_release_thread()
{
    OPENSSL_thread_stop();
}

outcome tls_accept(const tls_contexts& contexts, int sock, int timeout_seconds,
                   std::unique_ptr<tls_connection>& conn)
{
    conn.reset();
    if (!contexts.server()) return outcome::failure("no certificate for TLS sessions");
    std::string error;
    conn = tls_connection::handshake(contexts.server(), sock, nullptr, timeout_seconds, error);
    return conn ? outcome() : outcome::failure(error);
}

outcome tls_connect(const tls_contexts& contexts, int sock, const tls_peer_check& check,
                    int timeout_seconds, std::unique_ptr<tls_connection>& conn)
{
    std::string error;
    // make_tls_contexts succeeds only with a client context, so unlike the server's it is not
    // tested for null.
    conn = tls_connection::handshake(contexts.client(), sock, &check, timeout_seconds, error);
    return conn ? outcome() : outcome::failure(error);
}

// ---- contexts

tls_contexts::~tls_contexts()
{
    // Either may be null, which the library accepts. A live connection holds its own reference, so
    // the context it uses outlasts this object.
    SSL_CTX_free(server_);
    SSL_CTX_free(client_);
}

namespace {

// Left to itself the library frees its global locks from an exit handler. A thread that
// still lets go of a TLS context while the exit routines run (the last reference to an
// old configuration) would then take a freed lock; the end of the process frees it all.
// Asked before the library's first initialisation, which the first contexts bring.
void keep_the_library_until_the_process_ends()
{
    static const int asked = OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
    (void)asked;
}

}  // namespace

outcome make_tls_contexts(const std::string& certificate, const std::string& key,
                          const std::string& ca_file, std::shared_ptr<const tls_contexts>& contexts)
{
    keep_the_library_until_the_process_ends();
    contexts.reset();
    ERR_clear_error();
    std::string error;
    // `contexts` receives this object only when it is complete; a failure destroys it along with a
    // server context already made.
    std::shared_ptr<tls_contexts> made(new tls_contexts());
    // One of the two names is enough to start the build, so a half-given pair is an error and does
    // not pass for a configuration without an answering side.
    if (!certificate.empty() || !key.empty()) {
        made->server_ = make_server_context(certificate, key, error);
        if (!made->server_) return outcome::failure(error);
    }
    made->client_ = make_client_context(ca_file, error);
    if (!made->client_) return outcome::failure(error);
    contexts = std::move(made);
    return outcome();
}

// ---- the connection

tls_connection::~tls_connection()
{
    // Leaves the socket open and sends no alert; close_notify has to come before.
    SSL_free(ssl_);
}

// SSL_get_error reads the thread's error queue as well as `rc`, so this must directly follow the
// library call, with queue and errno cleared before that call.
long tls_connection::finish_call(int rc, unsigned long done, short& events, short ready_event)
{
    if (rc == 1) {
        // Restores the ordinary event, which an earlier block may have replaced.
        events = ready_event;
        return static_cast<long>(done);
    }
    int err = errno;
    switch (SSL_get_error(ssl_, rc)) {
    case SSL_ERROR_WANT_READ:
        // Either direction can wait for the other: a write that first needs incoming data gets
        // POLLIN in write_events_, and polling for POLLOUT instead could spin without progress.
        events = POLLIN;
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_WANT_WRITE:
        events = POLLOUT;
        errno = EAGAIN;
        return -1;
    // The peer's closing alert arrived. failed_ stays false, so close_notify can still answer it.
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    case SSL_ERROR_SYSCALL:
        ERR_clear_error();
        failed_ = true;
        if (err == 0) return 0;  // the stream ended without the closing alert
        errno = err;
        return -1;
    default: {
        // Only peeked at, because library_reason below has to take the entry. A stream that ends
        // without the closing alert can be reported here as well as under SSL_ERROR_SYSCALL; both
        // give 0.
        unsigned long code = ERR_peek_error();
        if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            ERR_clear_error();
            failed_ = true;
            return 0;
        }
        failed_ = true;
        reason_ = library_reason("TLS failure");
        errno = EPROTO;
        return -1;
    }
    }
}

long tls_connection::read(void* data, unsigned long len)
{
    ERR_clear_error();
    errno = 0;
    size_t done = 0;
    int rc = SSL_read_ex(ssl_, data, len, &done);
    return finish_call(rc, done, read_events_, POLLIN);
}

long tls_connection::write(const void* data, unsigned long len)
{
    ERR_clear_error();
    errno = 0;
    size_t done = 0;
    int rc = SSL_write_ex(ssl_, data, len, &done);
    long result = finish_call(rc, done, write_events_, POLLOUT);
    // For a write, a closed stream is an error: a count of 0 could keep a caller's send loop
    // turning.
    if (result == 0) {
        errno = EPIPE;
        return -1;
    }
    return result;
}

bool tls_connection::has_pending() const
{
    return SSL_pending(ssl_) > 0;
}

std::string tls_connection::version() const
{
    return SSL_get_version(ssl_);
}

std::string tls_connection::cipher() const
{
    const char* name = SSL_get_cipher_name(ssl_);
    return name ? name : "none";
}

void tls_connection::close_notify()
{
    ERR_clear_error();
    // A shutdown is not allowed after a fatal error or before the handshake is finished, and the
    // sent flag turns a second call into nothing. The result is ignored because the peer's answer
    // is not awaited.
    if (!failed_ && SSL_is_init_finished(ssl_) && !(SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN))
        SSL_shutdown(ssl_);
    // Keeps an error of the shutdown from being blamed on this thread's next TLS call.
    ERR_clear_error();
}

}  // namespace vornd
