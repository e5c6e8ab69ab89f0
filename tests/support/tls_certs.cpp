// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/tls_certs.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace vornd::test {
namespace {

// Builds a small set of keys and certificates by running openssl through the shell. The
// constructor makes the authority first, because issue() signs with its key, then the leaf
// identities, each with a pin computed from its key. The commands share one error state: after the
// first failure run() does nothing more, so ok() has to be checked before the results are used.
constexpr const char key_options[] = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

test_certificates::test_certificates()
{
    ca_ = tree_.path("ca.pem");
    ca_key_ = tree_.path("ca.key");
    run("openssl req -x509 " + std::string(key_options) + " -keyout " + ca_key_ + " -out " + ca_ +
        " -days 30 -subj /CN=vornd-test-authority");
    localhost_ = issue("localhost", "DNS:localhost,IP:127.0.0.1", 30);
    self_ = self_sign("self", "DNS:localhost,IP:127.0.0.1");
    // A lifetime of -1 day puts the end date in the past, while the signature and names stay like
    // those of localhost.
    expired_ = issue("expired", "DNS:localhost,IP:127.0.0.1", -1);
    other_ = issue("other", "DNS:other.example", 30);
}

bool test_certificates::run(const std::string& command)
{
    // Keeps the first error, since later commands would fail merely for lack of its files.
    if (!error_.empty()) return false;
    // The parentheses make the redirection cover a whole pipeline; a redirection inside the
    // command, as in pin_of, still takes effect for its own part.
    std::string quiet = "( " + command + " ) >" + tree_.path("openssl.out") + " 2>&1";
    if (std::system(quiet.c_str()) != 0) {
        error_ = command + ": " + read_file(tree_.path("openssl.out"));
        return false;
    }
    return true;
}

std::string test_certificates::pin_of(const std::string& key)
{
    std::string out = tree_.path("pin.txt");
    run("openssl pkey -in " + key + " -pubout -outform DER | openssl dgst -sha256 -binary | "
        "openssl base64 -A > " + out);
    // The pin is read back from a file because run() reports only success or failure.
    return trimmed(read_file(out));
}

tls_identity test_certificates::issue(const std::string& name, const std::string& alt_names,
                                      int days)
{
    tls_identity id{tree_.path(name + ".pem"), tree_.path(name + ".key"), ""};
    // The alternative names go in through an extension file at signing time, as the request itself
    // carries only the subject.
    std::string csr = tree_.path(name + ".csr"), ext = tree_.write(name + ".ext", "subjectAltName=" + alt_names + "\n");
    run("openssl req " + std::string(key_options) + " -keyout " + id.key + " -out " + csr +
        " -subj /CN=" + name);
    // -CAcreateserial lets the first signing create the authority's serial number file if there is
    // none.
    run("openssl x509 -req -in " + csr + " -CA " + ca_ + " -CAkey " + ca_key_ +
        " -CAcreateserial -out " + id.certificate + " -days " + std::to_string(days) +
        " -extfile " + ext);
    ::chmod(id.key.c_str(), 0600);
    id.pin = pin_of(id.key);
    return id;
}

tls_identity test_certificates::self_sign(const std::string& name, const std::string& alt_names)
{
    tls_identity id{tree_.path(name + ".pem"), tree_.path(name + ".key"), ""};
    run("openssl req -x509 " + std::string(key_options) + " -keyout " + id.key + " -out " +
        id.certificate + " -days 30 -subj /CN=" + name + " -addext subjectAltName=" + alt_names);
    ::chmod(id.key.c_str(), 0600);
    id.pin = pin_of(id.key);
    return id;
}

}  // namespace vornd::test
