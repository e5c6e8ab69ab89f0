// SPDX-License-Identifier: GPL-2.0-or-later
// Collects what the code under test logs: every level goes to the console (standard
// error) while the capture lives, and text() gives what was written.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "log/log.h"

namespace vornd::test {

class log_capture {
public:
    log_capture() {
        set_log_params(0, 12, "", {});
        testing::internal::CaptureStderr();
    }
    ~log_capture() {
        if (!done_) testing::internal::GetCapturedStderr();
    }
    std::string text() {
        if (!done_) {
            text_ = testing::internal::GetCapturedStderr();
            done_ = true;
        }
        return text_;
    }

private:
    bool done_ = false;
    std::string text_;
};

}  // namespace vornd::test
