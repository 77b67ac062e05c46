#include "desk/wall_clock.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace ordrelay::wall_clock {

namespace {

// Set once at start, before other threads exist; read-only after.
struct Pace {
    bool driven = false;
    double rate = 1.0;
    std::chrono::system_clock::time_point wallStart;
    std::chrono::steady_clock::time_point steadyStart;
};
Pace pace;

}  // namespace

std::chrono::system_clock::time_point Now() {
    if (!pace.driven) return std::chrono::system_clock::now();
    // Elapsed on the steady clock: a change of the system time does not jump the driven one.
    const std::chrono::duration<double> real = std::chrono::steady_clock::now() - pace.steadyStart;
    return pace.wallStart + std::chrono::duration_cast<std::chrono::system_clock::duration>(real * pace.rate);
}

int LocalDay() {
    const std::time_t now = std::chrono::system_clock::to_time_t(Now());
    // Asked on every order the guard judges: worked out again only when the
    // clock leaves the day this thread saw last, either way.
    thread_local int day = 0;
    thread_local std::time_t from = 0, until = 0;
    if (day != 0 && now >= from && now < until) return day;
    std::tm local{};
    localtime_r(&now, &local);
    day = (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
    // The day's bounds in local time (mktime knows the days a clock change makes shorter or longer).
    std::tm start = local;
    start.tm_hour = start.tm_min = start.tm_sec = 0;
    start.tm_isdst = -1;
    std::tm next = start;
    ++next.tm_mday;
    from = std::mktime(&start);
    until = std::mktime(&next);
    if (from == -1 || until == -1 || !(from <= now && now < until)) from = until = now;
    return day;
}

void Drive(double rate, std::chrono::seconds offset) {
    pace.rate = rate;
    pace.steadyStart = std::chrono::steady_clock::now();
    pace.wallStart = std::chrono::system_clock::now() + offset;
    pace.driven = true;
}

bool ParsePace(const std::string& text, double& rate, std::chrono::seconds& offset) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double r = std::strtod(begin, &end);
    if (end == begin || errno != 0 || !std::isfinite(r) || r <= 0.0 || r > 100000.0) return false;
    long long o = 0;
    if (*end == ',') {
        const char* start = end + 1;
        errno = 0;
        o = std::strtoll(start, &end, 10);
        // About three centuries either way: the time stays representable.
        if (end == start || errno != 0 || o < -10000000000LL || o > 10000000000LL) return false;
    }
    if (*end != '\0') return false;
    rate = r;
    offset = std::chrono::seconds(o);
    return true;
}

bool DriveFromEnvironment() {
    const char* text = std::getenv(ENVIRONMENT);
    if (text == nullptr || text[0] == '\0') return false;
    double rate = 1.0;
    std::chrono::seconds offset{0};
    if (!ParsePace(text, rate, offset)) return false;
    Drive(rate, offset);
    return true;
}

}  // namespace ordrelay::wall_clock
