// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon/status_request.h"

namespace vornd {

// Turns a request's method, path and credentials into a verdict, with same_secret folding every
// differing bit into one byte so that an early mismatch does not end the loop. An empty expected
// text is refused first, which also keeps the modulo from dividing by zero.
bool same_secret(std::string_view given, std::string_view expected) {
    if (expected.empty()) return false;
    unsigned char differ = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < given.size(); ++i)
        differ |= static_cast<unsigned char>(given[i] ^ expected[i % expected.size()]);
    return differ == 0;
}

status_verdict route_status_request(std::string_view method, std::string_view path,
                                    std::string_view authorization, std::string_view token) {
    status_verdict v;
    // This runs before the method and path tests, so a POST without the token gets 401, not 405.
    if (!token.empty()) {
        constexpr std::string_view scheme = "Bearer ";
        if (!authorization.starts_with(scheme) ||
            !same_secret(authorization.substr(scheme.size()), token))
            return {status_route::refused, status_refusal::token, 401};
    }
    if (method != "GET" && method != "HEAD") return {status_route::refused, status_refusal::method, 405};
    if (path == "/") v.route = status_route::page;
    else if (path == "/status.json") v.route = status_route::json;
    else if (path == "/metrics") v.route = status_route::metrics;
    else return {status_route::refused, status_refusal::path, 404};
    return v;
}

}  // namespace vornd
