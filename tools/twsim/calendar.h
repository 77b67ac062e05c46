// A day at IB in compressed time: which of TWS's daily and weekly events
// (the nightly reset of IB's servers, the daily restart, the weekly fresh
// login) are due. Sans I/O: the caller passes the monotonic time in and
// carries the events out.
#pragma once

#include <string>
#include <vector>

namespace twsim {

enum class EventKind { IbReset, Restart, Relogin, Compete, PortReset };

struct CalendarEvent {
    EventKind kind = EventKind::IbReset;
    long long durationMs = 0;  // real milliseconds
    bool dataLost = false;     // an IB reset that ends with 1101
    int day = 0;               // 0 is the first Monday
    long long timeOfDayMs = 0; // simulated
};

class Calendar {
public:
    // The simulated week starts on Monday at 09:30, when `startMs` is.
    static constexpr long long START_OF_DAY_MS = (9 * 3600 + 30 * 60) * 1000LL;
    static constexpr long long DAY_MS = 86400000LL;

    // When IB's servers reset every night (North America: shortly before midnight).
    static constexpr long long IB_RESET_AT_MS = (23 * 3600 + 45 * 60) * 1000LL;
    static constexpr long long IB_RESET_FOR_MS = 60 * 1000LL;
    // The daily restart of IB Gateway or TWS, at the time the user set.
    static constexpr long long RESTART_AT_MS = 5 * 3600 * 1000LL;
    static constexpr long long RESTART_FOR_MS = 120 * 1000LL;
    // On the week's last day the restart needs a fresh login, which waits for a person.
    static constexpr long long RELOGIN_FOR_MS = 3 * 3600 * 1000LL;
    static constexpr int RELOGIN_WEEKDAY = 6;   // Sunday
    static constexpr int DATA_LOST_WEEKDAY = 2; // the Wednesday night's reset loses TWS's data

    // A simulated day lasts `dayMs` real milliseconds.
    Calendar(long long dayMs, long long startMs);

    // The events whose time came since the last call (each once, in order).
    std::vector<CalendarEvent> due(long long nowMs);
    // The simulated time since Monday 00:00 of the first week.
    long long simulatedMs(long long nowMs) const;
    // "day 3 Thu 14:05:00"
    std::string describe(long long nowMs) const;
    // The events of one simulated day, in order of time.
    std::vector<CalendarEvent> eventsOfDay(int day) const;
    long long realMs(long long simulatedMs) const;

private:
    long long dayMs_;
    long long startMs_;
    long long checkedUntil_;  // simulated ms already looked at
};

const char* eventName(EventKind kind);
std::string describeTimeOfDay(long long timeOfDayMs);

}  // namespace twsim
