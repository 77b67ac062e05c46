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
    std::tm local{};
    localtime_r(&now, &local);
    return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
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
