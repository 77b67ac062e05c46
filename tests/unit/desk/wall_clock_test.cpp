/*
 * Checks the process-wide wall clock. ParsePace accepts only a positive, finite rate, optionally
 * followed by a comma and a whole-second offset. Drive makes Now start at the system time plus
 * that offset and then advance at that rate.
 */
#include "desk/wall_clock.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace ordrelay {
namespace {

TEST(WallClockTest, PaceTextIsARateWithAnOptionalOffsetAndNothingElse) {
    struct Case {
        const char* text;
        bool ok;
        double rate;
        long long offset;
    };
    // Each refused text breaks one rule: a rate of zero, a negative rate, a non-finite rate or
    // 1e9; a trailing comma, space or junk; a word; or an offset too large for 64 bits.
    for (const Case& c : {Case{"720", true, 720, 0}, Case{"1.5,-86400", true, 1.5, -86400},
                          Case{"720,3600", true, 720, 3600}, Case{"", false, 0, 0}, Case{"0", false, 0, 0},
                          Case{"-2", false, 0, 0}, Case{"nan", false, 0, 0}, Case{"inf", false, 0, 0},
                          Case{"1e9", false, 0, 0}, Case{"720,", false, 0, 0}, Case{"720,1x", false, 0, 0},
                          Case{"720 ", false, 0, 0}, Case{"720,99999999999999999999", false, 0, 0},
                          Case{"fast", false, 0, 0}}) {
        SCOPED_TRACE(c.text);
        double rate = -1;
        std::chrono::seconds offset{-1};
        EXPECT_EQ(wall_clock::ParsePace(c.text, rate, offset), c.ok);
        if (!c.ok) continue;
        EXPECT_DOUBLE_EQ(rate, c.rate);
        EXPECT_EQ(offset.count(), c.offset);
    }
}

TEST(WallClockTest, ADrivenClockStartsAtItsOffsetAndRunsAtItsRate) {
    using namespace std::chrono;
    const auto before = system_clock::now();
    EXPECT_LE(before - wall_clock::Now(), seconds(1));  // the system's until driven
    // At rate 3600 and an offset of 48 h, Now jumps at least 48 h past the earlier system reading.
    // It stays under 49 h because little real time passes in between.
    wall_clock::Drive(3600.0, hours(48));
    const auto start = wall_clock::Now();
    EXPECT_GE(start - before, hours(48));
    EXPECT_LT(start - before, hours(49));
    // Waits on the steady clock, not on a sleep: 5 ms of it are 18 driven seconds.
    const auto t0 = steady_clock::now();
    while (steady_clock::now() - t0 < milliseconds(5)) {
    }
    EXPECT_GE(wall_clock::Now() - start, seconds(18));
    wall_clock::Drive(1.0, seconds(0));  // back to the system's pace for the other tests
}

}  // namespace
}  // namespace ordrelay
