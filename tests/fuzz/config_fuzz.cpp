// SPDX-License-Identifier: GPL-2.0-or-later
// The configuration reader with every keyword handler: the input is cut at its first
// two "\0\0" marks into the main file, a file it may include ("inc.conf") and a
// password file ("pw.txt"), all in the scratch directory, and read as one
// configuration, after two lines that define an own address. Inputs naming paths with
// "/" are passed over.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_set.h"
#include "fuzz/scratch.h"
#include "log/log.h"
#include "runtime/threads.h"

using namespace vornd;

namespace {

// Lines that come first in the main file. An address used before any own address is
// defined ends the process by design ("you should define your address right after
// domains"), so the input always finds one; its domain is one the input does not use.
constexpr const char own_address_lines[] = "domain fuzznet fuzzout 9\naddress 9:1/1@fuzznet\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::enter_scratch();
    create_process_locks();
    set_log_params(0, fuzz::log_level(), "", {});
    fuzz::scratch().mkdir("in");
    fuzz::scratch().mkdir("insecure");
    fuzz::scratch().mkdir("tmp");
    fuzz::scratch().mkdir("outbound");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (fuzz::leaves_scratch(input)) return 0;
    std::vector<std::string> parts = fuzz::split_input(input, 3);
    std::string main_path = fuzz::scratch().write("main.conf", std::string(own_address_lines) + parts[0]);
    fuzz::scratch().write("inc.conf", parts[1]);
    fuzz::scratch().write("pw.txt", parts[2]);
    config_set* cfg = read_config(main_path);
    release_config(cfg);
    return 0;
}
