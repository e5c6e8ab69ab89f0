// SPDX-License-Identifier: GPL-2.0-or-later
// What the status listener answers to one request, decided from what the client sent
// alone: the method, the path and the Authorization header. Only GET and HEAD of three
// exact paths are served; nothing maps a path to a file. With a token set, a request
// must carry "Authorization: Bearer TOKEN", compared in constant time. Pure text work
// on the client's input, no state: any thread.
#pragma once
#include <string_view>

namespace vornd {

enum class status_route { page, json, metrics, refused };

// Why a request was refused, for the per-minute count in the log.
enum class status_refusal { none, method, path, token };

struct status_verdict {
    status_route route = status_route::refused;
    status_refusal refusal = status_refusal::none;
    int http_status = 200;  // 200, or 401, 404, 405
};

// `token` empty: no token is asked for. The token is checked before anything else, so
// that a client without it learns nothing of the paths.
status_verdict route_status_request(std::string_view method, std::string_view path,
                                    std::string_view authorization, std::string_view token);

// Equal texts, in a time that depends on their lengths only.
bool same_secret(std::string_view given, std::string_view expected);

}  // namespace vornd
