#include "app/reconnect_counter.h"

#include <ctime>

namespace ordrelay {

namespace {

// The local day as a number that grows by one each day.
int localDay(ReconnectCounter::TimePoint at) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm.tm_year * 400 + tm.tm_yday;
}

}  // namespace

void ReconnectCounter::stateChanged(int state, TimePoint now) {
    const bool connected = state >= 2;
    if (connected && !connected_) {
        if (localDay(now) != day_) {
            day_ = localDay(now);
            count_ = 0;
        }
        if (everConnected_) ++count_;
        everConnected_ = true;
    }
    connected_ = connected;
}

int ReconnectCounter::today(TimePoint now) const { return localDay(now) == day_ ? count_ : 0; }

}  // namespace ordrelay
