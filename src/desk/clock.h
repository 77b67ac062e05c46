// The wall clock as the desk's tables see it: the current local time as
// the two texts they show, and a steady time for the desk's own waits.
// Abstract so tests can fix the time.
#pragma once

#include <chrono>
#include <string>

namespace ordrelay {

class Clock {
public:
    virtual ~Clock() = default;

    // Local time of day as "%H:%M:%S" (24-hour), e.g. "14:05:09".
    virtual std::string timeText() const = 0;
    // Local time of day in the user's locale time format (strftime "%X").
    virtual std::string localeTimeText() const = 0;
    // A time that only goes forward, for how long ago something happened.
    virtual std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now(); }
};

}  // namespace ordrelay
