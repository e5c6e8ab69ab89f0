// SPDX-License-Identifier: GPL-2.0-or-later
// The watch for new mail: a thread that follows the outbound directories (every
// domain's tree and the file boxes) through change notices and wakes the client
// manager for a rescan as soon as new mail for a node that is not on hold appears, so
// that a call does not wait for `rescan-delay`, and as soon as a busy or call flag goes
// away from a node with mail waiting (the usual hand-over of a packer that flags the
// node while it writes). Bursts (a tosser writing a hundred
// packets) are gathered into one wake-up after a short quiet time. Where notices
// cannot be had, or the outbound lies on a network file system whose changes on other
// hosts are not reported, nothing is watched and the timed rescan alone finds new
// mail; the log says once which of the two is in use.
//
// Owned by the client manager's thread: start(), stop() and take_change() are called
// from that thread only; the watching thread ends in stop() (or the destructor).
#pragma once
#include <memory>

namespace vornd {

class outbound_watch {
public:
    outbound_watch() = default;
    ~outbound_watch() { stop(); }
    outbound_watch(const outbound_watch&) = delete;
    outbound_watch& operator=(const outbound_watch&) = delete;

    // Starts watching the directories of the current configuration (after stop(),
    // when it was watching already). False when the timed rescan has to do.
    bool start();
    // Ends the watching thread and waits for it.
    void stop();
    // True once for each wake-up for new mail since the last call.
    bool take_change();

    struct shared;  // between the owner and the watching thread

private:
    std::shared_ptr<shared> state_;
};

}  // namespace vornd
