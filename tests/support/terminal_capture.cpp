#include "support/terminal_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace vornd::test {

terminal_stderr_capture::terminal_stderr_capture() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (slave_ < 0 || ::tcgetattr(slave_, &raw) != 0) return;
    ::cfmakeraw(&raw);
    ::tcsetattr(slave_, TCSANOW, &raw);
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(slave_, 2);
}

terminal_stderr_capture::~terminal_stderr_capture() {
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
    while (::poll(&p, 1, 100) == 1) {
        char buf[4096];
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) break;
        text_.append(buf, static_cast<size_t>(n));
    }
    return text_;
}

}  // namespace vornd::test
