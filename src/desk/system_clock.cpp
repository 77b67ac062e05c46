#include "desk/system_clock.h"

#include <clocale>
#include <ctime>
#include <locale.h>

namespace ordrelay {

namespace {

std::tm localNow() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return tm;
}

}  // namespace

std::string SystemClock::timeText() const {
    std::tm tm = localNow();
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return std::string(buf, n);
}

std::string SystemClock::localeTimeText() const {
    std::tm tm = localNow();
    char buf[128];
    // The user's LC_TIME, read from the environment without changing the
    // process locale (which would change how numbers are printed elsewhere).
    locale_t loc = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) loc = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
    std::size_t n = 0;
    if (loc != static_cast<locale_t>(0)) {
        n = strftime_l(buf, sizeof buf, "%X", &tm, loc);
        freelocale(loc);
    } else {
        n = std::strftime(buf, sizeof buf, "%X", &tm);
    }
    return std::string(buf, n);
}

}  // namespace ordrelay
