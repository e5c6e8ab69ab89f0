// SPDX-License-Identifier: GPL-2.0-or-later
// The result of a function that can fail where one layer calls another (loading the
// configuration, a file action, a socket, a TLS context or handshake): success, or a
// failure with a code and a text for the caller's log line.
//
// The callee fills it in and logs nothing; the caller decides whether and at what
// level the failure is logged and with which words around it. A function that makes
// something (a socket, a connection) returns the outcome and gives what it made
// through its last reference parameter, which stays empty on failure.
//
// The code is the errno value behind the failure, or, where the function says so,
// the library's own code (the resolver's EAI_ values); 0 when neither applies. The
// text is whole: the caller writes it as it is. A plain value, safe to copy and move
// between threads.
#pragma once
#include <string>
#include <utility>

namespace vornd {

class [[nodiscard]] outcome {
public:
    // Success.
    outcome() = default;

    // A failure with its text and code (0: no errno value or library code).
    static outcome failure(std::string text, int code = 0);
    // A failure caused by the errno value set now; `text` says what failed. The text
    // is made before errno is read: make it from values that leave errno alone, or
    // save errno first and use failure(text, code).
    static outcome errno_failure(std::string text);

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }

    int code() const { return code_; }
    // Empty on success.
    const std::string& text() const { return text_; }

private:
    outcome(std::string text, int code) : text_(std::move(text)), code_(code), failed_(true) {}

    std::string text_;
    int code_ = 0;
    bool failed_ = false;
};

}  // namespace vornd
