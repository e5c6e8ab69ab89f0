// SPDX-License-Identifier: GPL-2.0-or-later
// A whole answering session fed by a peer: the input is the byte stream the peer
// sends (frame headers, messages of every type with their texts, data frames). It is
// written into one end of a local socket pair and the write side is shut; the session
// runs on the other end, on the fuzzer's thread, until the stream ends. One node has mail waiting, so a peer that logs in as it is offered
// files and may answer for them.
#include <cstddef>
#include <cstdint>

#include "fuzz/answering.h"
#include "log/log.h"
#include "runtime/threads.h"
#include "protocol/session.h"

using namespace vornd;

namespace {

config_set* cfg = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::enter_scratch();
    create_process_locks();
    set_log_params(0, fuzz::log_level(), "", {});
    cfg = fuzz::answering_config();
    fuzz::start_answering_tree(cfg);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::answer_caller_bytes(data, size, [](int fd) { run_session(fd, nullptr, nullptr, *cfg); });
    return 0;
}
