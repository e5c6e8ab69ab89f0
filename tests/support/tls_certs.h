// SPDX-License-Identifier: GPL-2.0-or-later
// Certificates for TLS tests, made at run time with the `openssl` command in a scratch
// tree: a test authority, and keys with certificates for localhost (signed by it, and
// self-signed), an expired one and one for another name. Each key file is readable by
// its owner alone; each certificate's pin (the base64 SHA-256 of its public key) is
// computed by the command too, independently of the daemon's own code.
#pragma once
#include <string>

#include "support/temp_tree.h"

namespace vornd::test {

struct tls_identity {
    std::string certificate;  // PEM
    std::string key;          // PEM, mode 0600
    std::string pin;          // base64 SHA-256 of the public key
};

class test_certificates {
public:
    test_certificates();
    // False when the openssl command failed; `error()` says where.
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    const std::string& ca() const { return ca_; }            // the authority's certificate
    const tls_identity& localhost() const { return localhost_; }  // CA-signed, localhost + 127.0.0.1
    const tls_identity& self_signed() const { return self_; }    // localhost + 127.0.0.1
    const tls_identity& expired() const { return expired_; }     // CA-signed, expired yesterday
    const tls_identity& other_name() const { return other_; }    // CA-signed, other.example
    const temp_tree& tree() const { return tree_; }

private:
    bool run(const std::string& command);
    tls_identity issue(const std::string& name, const std::string& alt_names, int days);
    tls_identity self_sign(const std::string& name, const std::string& alt_names);
    std::string pin_of(const std::string& key);

    temp_tree tree_;
    std::string error_;
    std::string ca_, ca_key_;
    tls_identity localhost_, self_, expired_, other_;
};

}  // namespace vornd::test
