// SPDX-License-Identifier: GPL-2.0-or-later
// The result type of fallible calls between layers.
#include <gtest/gtest.h>

#include <cerrno>

#include "common/outcome.h"

namespace vornd {
namespace {

TEST(Outcome, ErrnoFailureKeepsTheErrnoOfTheMomentItWasMade) {
    errno = ENOSPC;
    outcome failed = outcome::errno_failure("cannot write");
    errno = 0;  // what the caller does next must not change the recorded code
    EXPECT_FALSE(failed.ok());
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.code(), ENOSPC);
    EXPECT_EQ(failed.text(), "cannot write");
}

TEST(Outcome, AFailureWithoutCodeOrTextIsStillAFailure) {
    // A caller tests ok(), never the text or the code.
    outcome failed = outcome::failure("");
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.code(), 0);
    outcome done;
    EXPECT_TRUE(done.ok());
    EXPECT_TRUE(done.text().empty());
}

TEST(Outcome, ALibraryCodeIsKeptAsGiven) {
    // The resolver's codes are negative on this system; they are not errno values.
    outcome failed = outcome::failure("Name or service not known", -2);
    EXPECT_EQ(failed.code(), -2);
}

}  // namespace
}  // namespace vornd
