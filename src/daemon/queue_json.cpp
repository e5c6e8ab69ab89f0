// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon/queue_json.h"

#include <cinttypes>
#include <cstdio>

#include "common/json_text.h"

namespace vornd {

namespace {

// Builds one JSON object for a node by appending to a string, with the keys in a fixed order. Free
// text such as addresses, paths and messages goes through json_string for quoting and escaping,
// and values that are absent become null so that their keys stay present. Ages and holds are
// judged against the time the caller passes, not a clock read here, so nodes printed with the same
// time agree with each other. The file list is the one part whose key depends on a parameter.
const char* kind_name(char kind) {
    switch (kind) {
        case 'm': return "netmail";
        case 'l': return "flow";
        case 'r': return "request";
        case 's': return "status";
        case 'b': return "box";
        case 'f': return "listed";
        default: return "file";
    }
}

// A zero character means no flavour and gives null; others become a one-letter string.
std::string flavour_json(char f) { return f ? json_string(std::string(1, f)) : "null"; }

// The value is computed by the caller even when it is not present, so callers must pass something
// harmless then, such as 0 in place of an empty optional.
std::string number_or_null(bool present, long long value) {
    return present ? std::to_string(value) : "null";
}

}  // namespace

std::string node_queue_json(const node_queue& q, std::time_t now, bool with_files) {
    std::string out = "{\"node\":" + json_string(format_ftn_address(q.address));
    out += ",\"configured\":";
    out += q.configured ? "true" : "false";
    out += ",\"mail_flavour\":" + flavour_json(q.mail_flavour);
    out += ",\"files_flavour\":" + flavour_json(q.files_flavour);
    out += ",\"files\":" + std::to_string(q.file_count);
    out += ",\"bytes\":" + std::to_string(q.bytes);
    out += ",\"oldest\":" + number_or_null(q.oldest > 0, q.oldest);
    // A file dated in the future gets age 0, not a negative one: at time 1000, an oldest of 940
    // gives 60 and an oldest of 1060 gives 0.
    out += ",\"oldest_age\":" + number_or_null(q.oldest > 0, now > q.oldest ? now - q.oldest : 0);
    // A hold that has run out, or ends exactly now, is reported as null, the same as no hold.
    const bool held = q.hold_until && *q.hold_until > now;
    out += ",\"hold_until\":" + number_or_null(held, held ? *q.hold_until : 0);
    if (q.tries)
        out += ",\"tries\":{\"failed\":" + std::to_string(q.tries->counters.failed) +
               ",\"good\":" + std::to_string(q.tries->counters.good) +
               ",\"last\":" + json_string(q.tries->message) + "}";
    else
        out += ",\"tries\":null";
    out += ",\"flags\":[";
    for (std::size_t i = 0; i < q.flags.size(); ++i) {
        const node_flag& f = q.flags[i];
        if (i) out += ',';
        // Kinds other than 'b' are all reported as "call".
        out += std::string("{\"kind\":\"") + (f.kind == 'b' ? "busy" : "call") + "\"";
        out += ",\"path\":" + json_string(f.path);
        out += ",\"pid\":" + number_or_null(f.owner.has_value(), f.owner.value_or(0));
        out += ",\"running\":";
        out += f.owner_running ? "true" : "false";
        out += ",\"mtime\":" + std::to_string(static_cast<long long>(f.mtime)) + "}";
    }
    out += "]";
    // Without files the "list" key is left out altogether; with files wanted but none waiting it
    // is an empty array, so a reader can tell the two apart.
    if (with_files) {
        out += ",\"list\":[";
        for (std::size_t i = 0; i < q.files.size(); ++i) {
            const waiting_file& w = q.files[i];
            if (i) out += ',';
            // The line break is plain white space to a JSON parser and puts each file on a line of
            // its own.
            out += "\n  {\"path\":" + json_string(w.path);
            out += std::string(",\"kind\":\"") + kind_name(w.kind) + "\"";
            out += ",\"flavour\":" + flavour_json(w.flavour);
            out += ",\"size\":" + std::to_string(w.size);
            out += ",\"mtime\":" + std::to_string(static_cast<long long>(w.mtime)) + "}";
        }
        out += "]";
    }
    return out + "}";
}

}  // namespace vornd
