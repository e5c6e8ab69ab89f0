// SPDX-License-Identifier: GPL-2.0-or-later
// Sends what this process writes to standard error to a pseudo-terminal while it
// lives, so that the code under test sees a terminal; text() gives what arrived.
// The terminal is raw: bytes arrive as written (no "\n" to "\r\n"). Meant for a few
// lines: more than the terminal buffers (some KiB) before text() is read would block.
#pragma once
#include <string>

namespace vornd::test {

class terminal_stderr_capture {
public:
    terminal_stderr_capture();
    ~terminal_stderr_capture();
    terminal_stderr_capture(const terminal_stderr_capture&) = delete;
    terminal_stderr_capture& operator=(const terminal_stderr_capture&) = delete;
    // False when no pseudo-terminal could be opened (the capture then does nothing);
    // failure() then says which call failed and why.
    bool ok() const { return saved_ >= 0; }
    const std::string& failure() const { return failure_; }
    // Everything written so far.
    std::string text();

private:
    int saved_ = -1;
    int master_ = -1;
    int slave_ = -1;
    std::string text_;
    std::string failure_;
};

}  // namespace vornd::test
