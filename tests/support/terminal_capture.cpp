// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/terminal_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vornd::test {

// Points descriptor 2 at the slave side of a pseudo-terminal and collects from the master side
// what was written there. The constructor acquires the pieces in order and returns at the first
// failure, leaving saved_ at -1, which the other methods take as "not redirected". text() drains
// the master into text_, so repeated calls return the growing whole.
terminal_stderr_capture::terminal_stderr_capture() {
    auto failed = [this](const char* call) {
        failure_ = std::string("no pseudo-terminal could be opened here (") + call + ": " +
                   std::strerror(errno) + ")";
    };
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) { failed("posix_openpt"); return; }
    if (::grantpt(master_) != 0) { failed("grantpt"); return; }
    if (::unlockpt(master_) != 0) { failed("unlockpt"); return; }
    const char* name = ::ptsname(master_);
    if (!name) { failed("ptsname"); return; }
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) { failed("open"); return; }
    termios raw{};
    if (::tcgetattr(slave_, &raw) != 0) { failed("tcgetattr"); return; }
    ::cfmakeraw(&raw);
    ::tcsetattr(slave_, TCSANOW, &raw);
    // Output buffered earlier must reach the old stderr before the switch, or it would show up in
    // the capture.
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(slave_, 2);
}

terminal_stderr_capture::~terminal_stderr_capture() {
    // Descriptor 2 is put back only if it was redirected; the terminal ends are closed separately
    // because a failed setup may have opened them.
    if (saved_ >= 0) {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
}

std::string terminal_stderr_capture::text() {
    if (saved_ < 0) return text_;
    std::fflush(stderr);
    // The terminal hands written bytes on with a small delay: read until it has been
    // quiet for a moment.
    pollfd p{master_, POLLIN, 0};
    // Each round waits up to 100 ms for more bytes, so a call takes at least that long when the
    // terminal stays quiet.
    while (::poll(&p, 1, 100) == 1) {
        char buf[4096];
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) break;
        text_.append(buf, static_cast<size_t>(n));
    }
    return text_;
}

}  // namespace vornd::test
