// SPDX-License-Identifier: GPL-2.0-or-later
#include "net/tls_settings.h"

#include "config/config_set.h"
#include "net/tls.h"

namespace vornd {

// Builds the contexts into `work.tls`, which is null after a failure, and puts "TLS: " before the
// reason.
outcome build_tls_settings(config_set& work)
{
    outcome made = make_tls_contexts(work.tls_certificate, work.tls_key, work.tls_ca_file, work.tls);
    if (!made) return outcome::failure("TLS: " + made.text());
    return outcome();
}

}  // namespace vornd
