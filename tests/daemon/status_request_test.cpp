// SPDX-License-Identifier: GPL-2.0-or-later
// What the status listener answers to a request, by method, path and token.
#include <gtest/gtest.h>

#include "daemon/status_request.h"

namespace vornd {
namespace {

TEST(StatusRequest, ServesOnlyGetAndHeadOfThreePathsWithTheToken)
{
    using r = status_route;
    // An empty `token` means none is required. The expected statuses fix the order of the checks:
    // token first (401), then method (405), then path (404). So `OPTIONS *` gives 405 though its
    // path is unknown too, and `POST /nowhere` without the token gives 401. Methods and the
    // `Bearer` prefix are case-sensitive, and paths match exactly, with no normalising of `//` or
    // `..`.
    struct { const char* method; const char* path; const char* auth; const char* token; r route; int status; } cases[] = {
        {"GET", "/", "", "", r::page, 200},
        {"HEAD", "/status.json", "", "", r::json, 200},
        {"GET", "/metrics", "", "", r::metrics, 200},
        {"GET", "/metrics", "Bearer t0ken", "t0ken", r::metrics, 200},
        {"POST", "/metrics", "", "", r::refused, 405},
        {"get", "/", "", "", r::refused, 405},
        {"OPTIONS", "*", "", "", r::refused, 405},
        {"GET", "/index.html", "", "", r::refused, 404},
        {"GET", "/../etc/passwd", "", "", r::refused, 404},
        {"GET", "//metrics", "", "", r::refused, 404},
        {"GET", "/metrics", "", "t0ken", r::refused, 401},
        {"GET", "/metrics", "Bearer t0ke", "t0ken", r::refused, 401},
        {"GET", "/metrics", "Bearer t0kenX", "t0ken", r::refused, 401},
        {"GET", "/metrics", "bearer t0ken", "t0ken", r::refused, 401},
        {"GET", "/metrics", "Basic dDBrZW4=", "t0ken", r::refused, 401},
        // Without the token nothing tells whether a path or a method exists.
        {"POST", "/nowhere", "", "t0ken", r::refused, 401},
    };
    for (const auto& c : cases) {
        status_verdict v = route_status_request(c.method, c.path, c.auth, c.token);
        EXPECT_EQ(v.route, c.route) << c.method << " " << c.path << " [" << c.auth << "]";
        EXPECT_EQ(v.http_status, c.status) << c.method << " " << c.path << " [" << c.auth << "]";
    }
}

TEST(StatusRequest, SecretsCompareWhole)
{
    EXPECT_TRUE(same_secret("abc", "abc"));
    // A secret that merely begins with the other must fail, whichever side is the longer.
    EXPECT_FALSE(same_secret("abcd", "abc"));
    EXPECT_FALSE(same_secret("ab", "abc"));
    // Two empty strings are equal yet do not match, so an empty secret can never be met by sending
    // nothing. The open access with an empty `token` in the table above is a separate case.
    EXPECT_FALSE(same_secret("", ""));
    EXPECT_FALSE(same_secret("abd", "abc"));
}

}  // namespace
}  // namespace vornd
