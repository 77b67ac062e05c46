/*
 * Maps a real monotonic clock onto a compressed simulated week and reports the scheduled TWS
 * events as simulated time passes them. The constructor fixes the real length of a simulated day
 * and the real instant of Monday 09:30. simulatedMs maps real time forward, and realMs maps
 * durations back into real time. Only due changes state: it advances checkedUntil_ and asks
 * eventsOfDay for each day it crosses.
 */
#include "twsim/calendar.h"

#include <algorithm>
#include <cstdio>

namespace twsim {

namespace {
const char* const WEEKDAYS[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
}

const char* eventName(EventKind kind) {
    switch (kind) {
        case EventKind::IbReset: return "ibreset";
        case EventKind::Restart: return "restart";
        case EventKind::Relogin: return "relogin";
        case EventKind::Compete: return "compete";
        case EventKind::PortReset: return "portreset";
    }
    return "?";
}

std::string describeTimeOfDay(long long timeOfDayMs) {
    const long long s = timeOfDayMs / 1000;
    char text[64];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    return text;
}

Calendar::Calendar(long long dayMs, long long startMs)
    : dayMs_(std::max(1LL, dayMs)), startMs_(startMs), checkedUntil_(START_OF_DAY_MS) {}

long long Calendar::simulatedMs(long long nowMs) const {
    // Earlier times clamp to Monday 09:30. With dayMs_ 60000, 90 s gives 34200000 + 86400000 +
    // 43200000, which is day 1 at 21:30.
    const long long elapsed = std::max(0LL, nowMs - startMs_);
    // Whole days first, so the product stays far from overflowing on long runs.
    return START_OF_DAY_MS + elapsed / dayMs_ * DAY_MS + elapsed % dayMs_ * DAY_MS / dayMs_;
}

long long Calendar::realMs(long long simulated) const {
    // The floor of 1 keeps durations nonzero. With dayMs_ 60000, the 60 s IB reset lasts 41 real
    // ms.
    return std::max(1LL, simulated / DAY_MS * dayMs_ + simulated % DAY_MS * dayMs_ / DAY_MS);
}

std::vector<CalendarEvent> Calendar::eventsOfDay(int day) const {
    std::vector<CalendarEvent> out;
    const int weekday = day % 7;
    CalendarEvent restart;
    restart.day = day;
    restart.timeOfDayMs = RESTART_AT_MS;
    // Weekdays count from Monday, so 6 is Sunday and 2 is Wednesday.
    if (weekday == RELOGIN_WEEKDAY) {
        restart.kind = EventKind::Relogin;
        restart.durationMs = realMs(RELOGIN_FOR_MS);
    } else {
        restart.kind = EventKind::Restart;
        restart.durationMs = realMs(RESTART_FOR_MS);
    }
    out.push_back(restart);
    CalendarEvent reset;
    reset.kind = EventKind::IbReset;
    reset.day = day;
    reset.timeOfDayMs = IB_RESET_AT_MS;
    reset.durationMs = realMs(IB_RESET_FOR_MS);
    reset.dataLost = weekday == DATA_LOST_WEEKDAY;
    out.push_back(reset);
    return out;
}

std::vector<CalendarEvent> Calendar::due(long long nowMs) {
    std::vector<CalendarEvent> out;
    const long long until = simulatedMs(nowMs);
    // The first call covers 09:30 onward, so day 0's 05:00 restart is never reported.
    if (until <= checkedUntil_) return out;
    for (long long day = checkedUntil_ / DAY_MS; day <= until / DAY_MS; ++day) {
        for (const CalendarEvent& e : eventsOfDay(static_cast<int>(day))) {
            const long long at = day * DAY_MS + e.timeOfDayMs;
            // The window (checkedUntil_, until] reports each event once. After a long gap, the
            // events come out by day, with the restart before the reset.
            if (at > checkedUntil_ && at <= until) out.push_back(e);
        }
    }
    checkedUntil_ = until;
    return out;
}

std::string Calendar::describe(long long nowMs) const {
    const long long sim = simulatedMs(nowMs);
    const long long day = sim / DAY_MS;
    return "day " + std::to_string(day) + " " + WEEKDAYS[day % 7] + " " + describeTimeOfDay(sim % DAY_MS);
}

}  // namespace twsim
