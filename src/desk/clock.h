// The wall clock as the desk's tables see it: the current local time as
// the two texts they show. Abstract so tests can fix the time.
#pragma once

#include <string>

namespace ordrelay {

class Clock {
public:
    virtual ~Clock() = default;

    // Local time of day as "%H:%M:%S" (24-hour), e.g. "14:05:09".
    virtual std::string timeText() const = 0;
    // Local time of day in the user's locale time format (strftime "%X").
    virtual std::string localeTimeText() const = 0;
};

}  // namespace ordrelay
