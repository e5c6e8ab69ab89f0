// SPDX-License-Identifier: GPL-2.0-or-later
// Received file names on their way to a command line and the request information
// file: the input is cut at "\0\0" into the name as it travels, the remote's host
// name, its sysop name and a command template. The name becomes its inbound path as
// completion makes it; then
//  - a template of macros alone must expand to nothing but safe characters, or be
//    refused for the unsafe name (a peer's text never reaches a shell otherwise);
//  - the input's own template must expand without fault;
//  - the information file must hold exactly its ten lines (with one AKA line).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "events/command_macros.h"
#include "events/event_context.h"
#include "events/srif.h"
#include "fuzz/scratch.h"
#include "inbound/complete.h"
#include "log/log.h"
#include "runtime/threads.h"
#include "support/temp_tree.h"

using namespace vornd;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::enter_scratch();
    create_process_locks();
    set_log_params(0, fuzz::log_level(), "", {});
    fuzz::scratch().mkdir("in");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> parts =
        fuzz::split_input(std::string_view(reinterpret_cast<const char*>(data), size), 4);
    test::temp_tree& tree = fuzz::scratch();
    std::string inbound = tree.path("in");
    std::string name = inbound_file_name(parts[0], size % 4, inbound);
    std::string path = inbound + "/" + name;

    event_peer peer;
    ftn_address a;
    a.domain = parts[1].substr(0, 32);
    a.zone = 2;
    a.net = 5020;
    a.node = 1;
    peer.accepted = {a};
    peer.host_name = parts[1];
    peer.numeric_address = "127.0.0.1";
    peer.sysop = parts[2].substr(0, 120);

    expanded_command macros = expand_command("*F*N*H*A0*A@*P*L", path, peer);
    if (!macros.aborted) {
        for (char c : macros.text)
            if (c != ' ' && !is_safe_name(std::string_view(&c, 1))) __builtin_trap();
    } else if (is_safe_name(path)) {
        __builtin_trap();
    }
    expand_command(parts[3], path, peer);

    std::string srif = tree.path("x.srf");
    if (!write_srif(srif, peer, path, tree.path("x.rsp"))) __builtin_trap();
    std::string text = test::read_file(srif);
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    if (lines != 10 || text.back() != '\n') __builtin_trap();
    return 0;
}
