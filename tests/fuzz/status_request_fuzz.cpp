// SPDX-License-Identifier: GPL-2.0-or-later
// The status listener's routing of what a client sent: the input is split at its first
// three line ends into the method, the path, the Authorization header and the token.
// A request is served only as GET or HEAD of one of the three paths, and, with a token
// set, only with exactly "Bearer " and the token.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "daemon/status_request.h"

using namespace vornd;

namespace {

std::string_view take_line(std::string_view& rest)
{
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string_view method = take_line(rest);
    const std::string_view path = take_line(rest);
    const std::string_view authorization = take_line(rest);
    const std::string_view token = rest;
    const status_verdict v = route_status_request(method, path, authorization, token);
    if (v.route == status_route::refused) {
        if (v.http_status != 401 && v.http_status != 404 && v.http_status != 405) __builtin_trap();
        return 0;
    }
    if (v.http_status != 200) __builtin_trap();
    if (method != "GET" && method != "HEAD") __builtin_trap();
    if (path != "/" && path != "/status.json" && path != "/metrics") __builtin_trap();
    if (!token.empty() && (authorization.size() != token.size() + 7 || !authorization.starts_with("Bearer ") ||
                           authorization.substr(7) != token))
        __builtin_trap();
    return 0;
}
