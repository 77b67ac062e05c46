// A Clock for tests whose texts are set by the test.
#pragma once

#include <chrono>
#include <string>

#include "desk/clock.h"

namespace ordrelay::testing {

class FixedClock : public Clock {
public:
    std::string time = "12:00:00";
    std::string localeTime = "12:00:00 PM";
    // Moves only when the test moves it.
    std::chrono::steady_clock::time_point steady{};

    std::string timeText() const override { return time; }
    std::string localeTimeText() const override { return localeTime; }
    std::chrono::steady_clock::time_point now() const override { return steady; }
};

}  // namespace ordrelay::testing
