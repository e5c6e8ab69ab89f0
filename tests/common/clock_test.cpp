// SPDX-License-Identifier: GPL-2.0-or-later
// Time helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "common/clock.h"

namespace vornd {
namespace {

// Sets TZ for the test and restores it afterwards.
class time_zone {
public:
    explicit time_zone(const char* tz) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        // The text is copied now because the pointer from getenv may no longer be valid after
        // setenv changes the variable.
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        // The C library has to read TZ again before the new zone is certain to take effect.
        tzset();
    }
    ~time_zone() {
        if (had_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    // Tells a TZ that was unset from one that was set to nothing, since the two have to be
    // restored differently.
    bool had_ = false;
    std::string old_;
};

TEST(Clock, CurrentTimeIsTheSystemUtcClock) {
    std::time_t before = std::time(nullptr);
    std::time_t now = current_time();
    EXPECT_GE(now, before);
    EXPECT_LE(now, std::time(nullptr));
}

// The tm fields count years from 1900 and months from 0, so 101 and 8 mean September 2001.
TEST(Clock, UtcTimeBreaksDown) {
    std::tm t = utc_time(1000000000);  // 2001-09-09 01:46:40 UTC
    EXPECT_EQ(t.tm_year, 101);
    EXPECT_EQ(t.tm_mon, 8);
    EXPECT_EQ(t.tm_mday, 9);
    EXPECT_EQ(t.tm_hour, 1);
    EXPECT_EQ(t.tm_min, 46);
    EXPECT_EQ(t.tm_sec, 40);
}

// A given offset in seconds is turned into minutes and the system zone is ignored. The division
// drops the remainder: 90 seconds give 1 minute.
TEST(Clock, SetOffsetWinsWhateverTheZone) {
    time_zone tz("EST5EDT");
    EXPECT_EQ(utc_offset_minutes(1000000000, 3600), 60);
    EXPECT_EQ(utc_offset_minutes(1000000000, -10800), -180);
    EXPECT_EQ(utc_offset_minutes(1000000000, 90), 1);
}

TEST(Clock, OffsetFromTheSystemZoneIncludesDaylightSaving) {
    time_zone tz("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(utc_offset_minutes(1000000000, std::nullopt), 120);  // September: summer time
    EXPECT_EQ(utc_offset_minutes(979000000, std::nullopt), 60);    // January
    std::tm local = local_time(1000000000);
    EXPECT_EQ(local.tm_hour, 3);
    // Two zone guards are alive from here. They are destroyed in reverse order, so this one puts
    // the CET zone back before the first restores the original.
    time_zone west("UTC+5");  // POSIX: five hours west
    EXPECT_EQ(utc_offset_minutes(1000000000, std::nullopt), -300);
}

TEST(Clock, TimeOfDayHasMillisecondResolution) {
    time_of_day_value t = time_of_day();
    EXPECT_EQ(t.microseconds % 1000, 0);
    EXPECT_GE(t.microseconds, 0);
    EXPECT_LT(t.microseconds, 1000000);
    EXPECT_NEAR(double(t.seconds), double(std::time(nullptr)), 2.0);
}

TEST(Clock, RandomNumberIsTimePlusNoise) {
    std::time_t now = current_time();
    unsigned long a = random_number();
    unsigned long b = random_number();
    // The time was read before the call, so added noise can only keep the number at or above it.
    EXPECT_GE(a, static_cast<unsigned long>(now));
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vornd
