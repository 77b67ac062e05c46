/*
 * Checks that the reconnect counter counts only returns to a connected state after a loss, dated
 * by the local day of the return. The first connection is not counted, and states that stay
 * connected add nothing.
 */
#include "app/reconnect_counter.h"

#include <gtest/gtest.h>

#include <ctime>

namespace ordrelay {
namespace {

// tm_mon is zero-based, and a tm_isdst of -1 lets mktime choose daylight saving, so the local hour
// and minute come back as given.
ReconnectCounter::TimePoint local(int day, int hour, int minute) {
    std::tm tm{};
    tm.tm_year = 2027 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(ReconnectCounterTest, CountsTheConnectionsBackSinceTheDayBegan) {
    ReconnectCounter c;
    c.stateChanged(1, local(10, 8, 0));
    c.stateChanged(2, local(10, 8, 1));
    EXPECT_EQ(c.today(local(10, 8, 2)), 0) << "the first connection is no reconnect";
    c.stateChanged(3, local(10, 8, 3));  // still connected: nothing new
    for (int minute : {10, 20}) {
        c.stateChanged(0, local(10, 9, minute));
        c.stateChanged(1, local(10, 9, minute + 1));
        c.stateChanged(2, local(10, 9, minute + 2));
    }
    EXPECT_EQ(c.today(local(10, 23, 59)), 2);
    EXPECT_EQ(c.today(local(11, 0, 0)), 0) << "a new day, before any reconnect";

    // Lost before midnight, back after: the new day's first.
    c.stateChanged(0, local(10, 23, 59));
    c.stateChanged(2, local(11, 0, 1));
    EXPECT_EQ(c.today(local(11, 0, 2)), 1);
    EXPECT_EQ(c.today(local(12, 12, 0)), 0);
}

}  // namespace
}  // namespace ordrelay
