/*
 * Formats the current local time two ways: as fixed 24-hour text, and in the format of the user's
 * LC_TIME locale, which is loaded once per instance and freed on destruction.
 */
#include "desk/system_clock.h"

#include <ctime>

namespace ordrelay {

namespace {

std::tm localNow() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return tm;
}

}  // namespace

// Read from the environment without changing the process locale, which
// would change how numbers are printed elsewhere.
SystemClock::SystemClock() : timeLocale_(newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0))) {
    // When the environment's locale cannot be loaded, the "C" locale is used instead. If that
    // fails too, localeTimeText uses the process locale.
    if (timeLocale_ == static_cast<locale_t>(0))
        timeLocale_ = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
}

SystemClock::~SystemClock() {
    if (timeLocale_ != static_cast<locale_t>(0)) freelocale(timeLocale_);
}

std::string SystemClock::timeText() const {
    std::tm tm = localNow();
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return std::string(buf, n);
}

std::string SystemClock::localeTimeText() const {
    std::tm tm = localNow();
    char buf[128];
    std::size_t n = timeLocale_ != static_cast<locale_t>(0) ? strftime_l(buf, sizeof buf, "%X", &tm, timeLocale_)
                                                           : std::strftime(buf, sizeof buf, "%X", &tm);
    return std::string(buf, n);
}

}  // namespace ordrelay
