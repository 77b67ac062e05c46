// The compressed calendar: what happens when in a simulated week.
#include <gtest/gtest.h>

#include "twsim/calendar.h"

namespace twsim {
namespace {

std::string line(const CalendarEvent& e) {
    return std::to_string(e.day) + " " + describeTimeOfDay(e.timeOfDayMs) + " " + eventName(e.kind) + " " +
           std::to_string(e.durationMs) + (e.dataLost ? " lost" : "");
}

TEST(Calendar, AWeekOfResetsRestartsAndTheSundayLogin) {
    // A day in 86.4 s: a simulated second is a real millisecond.
    Calendar calendar(86400, 1000);
    EXPECT_EQ(calendar.describe(1000), "day 0 Mon 09:30:00");
    EXPECT_TRUE(calendar.due(1000).empty());
    std::vector<std::string> week;
    // Checked every real second (a simulated quarter hour), as the server's loop would far more often.
    for (long long t = 1000; t <= 1000 + 7 * 86400; t += 1000)
        for (const CalendarEvent& e : calendar.due(t)) week.push_back(line(e));
    EXPECT_EQ(week, (std::vector<std::string>{
                        "0 23:45:00 ibreset 60",
                        "1 05:00:00 restart 120", "1 23:45:00 ibreset 60",
                        "2 05:00:00 restart 120", "2 23:45:00 ibreset 60 lost",
                        "3 05:00:00 restart 120", "3 23:45:00 ibreset 60",
                        "4 05:00:00 restart 120", "4 23:45:00 ibreset 60",
                        "5 05:00:00 restart 120", "5 23:45:00 ibreset 60",
                        "6 05:00:00 relogin 10800", "6 23:45:00 ibreset 60",
                        "7 05:00:00 restart 120"}));
    EXPECT_EQ(calendar.describe(1000 + 7 * 86400), "day 7 Mon 09:30:00");
}

TEST(Calendar, EventsMissedDuringAStallComeOnceAndInOrder) {
    Calendar calendar(120000, 0);  // 30 days in an hour
    const std::vector<CalendarEvent> two = calendar.due(2 * 120000);
    ASSERT_EQ(two.size(), 4u);
    EXPECT_EQ(line(two[0]), "0 23:45:00 ibreset 83");
    EXPECT_EQ(line(two[1]), "1 05:00:00 restart 166");
    EXPECT_EQ(line(two[2]), "1 23:45:00 ibreset 83");
    EXPECT_EQ(line(two[3]), "2 05:00:00 restart 166");
    EXPECT_TRUE(calendar.due(2 * 120000).empty());
    EXPECT_TRUE(calendar.due(100).empty());  // time never runs back
    // Even the shortest day keeps every event at least a millisecond long.
    Calendar fast(1000, 0);
    for (const CalendarEvent& e : fast.eventsOfDay(0)) EXPECT_GE(e.durationMs, 1);
}

}  // namespace
}  // namespace twsim
