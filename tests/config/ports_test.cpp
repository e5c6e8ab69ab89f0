// SPDX-License-Identifier: GPL-2.0-or-later
// Port texts: numbers and known service names are kept, an unknown name is logged.
#include "config/ports.h"

#include <gtest/gtest.h>

#include "host/ports.h"
#include "support/log_capture.h"

namespace vornd {
namespace {

// Checks which port texts lookup_port keeps, replaces or rejects. Service names depend on the
// machine's service database, so the helpers ask find_tcp_service first, where 0 means found, and
// the expected default is the name if known and the number if not.
bool service_known(const char* name)
{
    return find_tcp_service(name) == 0;
}

std::string empty_port_text()
{
    return service_known("vornp") ? "vornp" : "24554";
}

TEST(LookupPort, EmptyTextGivesTheDefaultService)
{
    EXPECT_EQ(lookup_port(""), empty_port_text());
}

TEST(LookupPort, NumberIsKeptAsText)
{
    EXPECT_EQ(lookup_port("24554"), "24554");
    EXPECT_EQ(lookup_port("2000"), "2000");
}

TEST(LookupPort, KnownServiceNameIsKept)
{
    if (!service_known("http")) GTEST_SKIP() << "no service database";
    EXPECT_EQ(lookup_port("http"), "http");
}

TEST(LookupPort, UnknownServiceIsRejectedAndLogged)
{
    test::log_capture log;
    // Rejection gives an empty optional, not the default port.
    EXPECT_EQ(lookup_port("no-such-service-here"), std::nullopt);
    EXPECT_NE(log.text().find("no-such-service-here: incorrect port (getaddrinfo: "), std::string::npos);
}

}  // namespace
}  // namespace vornd
