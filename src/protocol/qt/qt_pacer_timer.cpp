#include "protocol/qt/qt_pacer_timer.h"

#include <algorithm>
#include <chrono>

namespace ordrelay {

QtPacerTimer::QtPacerTimer() {
    timer_.setSingleShot(true);
    // A coarse timer may fire 5% early or late; the pacer would then wait
    // a further turn, or TWS see a window too full.
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { fire(); });
}

void QtPacerTimer::start(TimePoint due) {
    // Rounded up: a whole millisecond early would be too early.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now());
    timer_.start(static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, 3600000)));
}

}  // namespace ordrelay
