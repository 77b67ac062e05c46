// The pacer's timer on the Qt event loop: a precise single-shot QTimer over
// the steady clock.
#pragma once

#include <QObject>
#include <QTimer>

#include "protocol/pacer_timer.h"

namespace ordrelay {

class QtPacerTimer final : public QObject, public PacerTimer {
public:
    QtPacerTimer();

    TimePoint now() const override { return Clock::now(); }
    void start(TimePoint due) override;
    void stop() override { timer_.stop(); }

private:
    QTimer timer_;
};

}  // namespace ordrelay
