// The real clock: local time from the system, the locale format taken from
// the environment's LC_TIME without touching the process-wide locale.
#pragma once

#include "desk/clock.h"

namespace ordrelay {

class SystemClock final : public Clock {
public:
    std::string timeText() const override;
    std::string localeTimeText() const override;
};

}  // namespace ordrelay
