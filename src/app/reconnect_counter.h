// "Reconnects today" on the dashboard: how often the connection to TWS came
// up again after it went, since the start of the local day as the program's
// one wall clock reads it (a run started mid-day counts from its own start).
#pragma once

#include <chrono>

namespace ordrelay {

class ReconnectCounter {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    // The connection's state (2 and above: connected) as it was, or changed to, at `now`.
    void stateChanged(int state, TimePoint now);
    // The reconnects of the day of `now`.
    int today(TimePoint now) const;

private:
    bool connected_ = false;
    bool everConnected_ = false;
    int count_ = 0;
    int day_ = -1;  // the local day `count_` belongs to
};

}  // namespace ordrelay
