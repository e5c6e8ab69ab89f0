// SPDX-License-Identifier: GPL-2.0-or-later
// The TLS port as a stranger reaches it: the input is the byte stream a caller sends
// before and during the handshake (records, a client hello, alerts, anything). It is
// written into one end of a local socket pair, whose write side is then shut; the
// answering handshake runs on the other end, on the fuzzer's thread, with the daemon's
// own contexts (a fresh key and certificate made at start), and a session follows on
// the connection should the handshake ever complete.
#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fuzz/answering.h"
#include "log/log.h"
#include "net/tls.h"
#include "net/transport.h"
#include "protocol/session.h"
#include "runtime/threads.h"

using namespace vornd;

namespace {

config_set* cfg = nullptr;
std::shared_ptr<const tls_contexts> contexts;
// The key and certificate live beside the scratch tree, whose contents are checked.
test::temp_tree* identity = nullptr;

// A P-256 key and a self-signed certificate for "localhost", written as PEM.
void make_identity(const std::string& cert_path, const std::string& key_path)
{
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    if (!key || !cert) __builtin_trap();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    if (X509_sign(cert, key, EVP_sha256()) <= 0) __builtin_trap();
    std::FILE* c = std::fopen(cert_path.c_str(), "w");
    std::FILE* k = std::fopen(key_path.c_str(), "w");
    if (!c || !k) __builtin_trap();
    ::fchmod(::fileno(k), 0600);
    PEM_write_X509(c, cert);
    PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(c);
    std::fclose(k);
    X509_free(cert);
    EVP_PKEY_free(key);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    identity = new test::temp_tree();  // before the scratch tree takes over $TMPDIR
    fuzz::enter_scratch();
    create_process_locks();
    set_log_params(0, fuzz::log_level(), "", {});
    cfg = fuzz::answering_config();
    fuzz::start_answering_tree(cfg);
    std::string cert = identity->path("tls.pem"), key = identity->path("tls.key");
    make_identity(cert, key);
    if (!make_tls_contexts(cert, key, "", contexts)) __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::answer_caller_bytes(data, size, [](int fd) {
        std::unique_ptr<tls_connection> conn;
        if (!tls_accept(*contexts, fd, 2, conn)) return;
        run_session(transport{fd, conn.get()}, nullptr, nullptr, *cfg);
        conn->close_notify();
    });
    return 0;
}
