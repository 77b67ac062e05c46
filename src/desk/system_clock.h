// The real clock: local time from the system, the locale format taken from
// the environment's LC_TIME without touching the process-wide locale.
#pragma once

#include <locale.h>

#include "desk/clock.h"

namespace ordrelay {

class SystemClock final : public Clock {
public:
    SystemClock();
    ~SystemClock() override;
    SystemClock(const SystemClock&) = delete;
    SystemClock& operator=(const SystemClock&) = delete;

    std::string timeText() const override;
    std::string localeTimeText() const override;

private:
    locale_t timeLocale_;  // the user's LC_TIME, loaded once; may be null
};

}  // namespace ordrelay
