// A Clock for tests whose texts are set by the test.
#pragma once

#include <string>

#include "desk/clock.h"

namespace ordrelay::testing {

class FixedClock : public Clock {
public:
    std::string time = "12:00:00";
    std::string localeTime = "12:00:00 PM";

    std::string timeText() const override { return time; }
    std::string localeTimeText() const override { return localeTime; }
};

}  // namespace ordrelay::testing
