// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace vornd {
namespace {

// Checks the texts for system error codes: known codes give the system's English description,
// unknown ones a text with the number in it. The returned pointer must also stay valid and the
// same through later calls and across threads, which a single buffer overwritten by each call
// could not offer.
TEST(SystemErrorText, GivesTheSystemDescription) {
    EXPECT_STREQ(system_error_text(ENOENT), "No such file or directory");
    EXPECT_STREQ(system_error_text(ECONNREFUSED), "Connection refused");
    EXPECT_STREQ(system_error_text(EACCES), "Permission denied");
}

TEST(SystemErrorText, UnknownCodeGetsAText) {
    EXPECT_STREQ(system_error_text(987654), "Unknown error 987654");
}

TEST(SystemErrorText, TextStaysTheSameAndValid) {
    const char* first = system_error_text(ETIMEDOUT);
    const std::string copy = first;
    // Asks for many other codes in between, which would overwrite a shared buffer. Afterwards the
    // pointer is compared by address and the text by content.
    for (int code = 1; code < 200; ++code) system_error_text(code);
    EXPECT_EQ(system_error_text(ETIMEDOUT), first);
    EXPECT_EQ(copy, first);
}

TEST(SystemErrorText, ThreadsAskingAtOnceShareOneText) {
    constexpr int threads = 8;
    constexpr int first_code = 5000;  // codes no other test has asked for
    // Each thread fills its own block of 50 slots, so no lock is needed: thread 3 puts code 5007
    // into slot 3 * 50 + 7 = 157.
    std::vector<const char*> seen(threads * 50);
    std::vector<std::thread> askers;
    for (int t = 0; t < threads; ++t)
        askers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) seen[t * 50 + i] = system_error_text(first_code + i);
        });
    for (std::thread& asker : askers) asker.join();
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < 50; ++i) {
            // Compares addresses: every thread must have got the very pointer that thread 0 got
            // for this code.
            EXPECT_EQ(seen[t * 50 + i], seen[i]);
            EXPECT_EQ(std::string(seen[i]), "Unknown error " + std::to_string(first_code + i));
        }
}

}  // namespace
}  // namespace vornd
