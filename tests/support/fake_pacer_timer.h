// A PacerTimer whose time moves only when a test says so: advanceTo() fires
// the alarm at its due time (with the clock showing that time) as often as
// it is re-armed up to the target, then leaves the clock at the target. Like
// the program's timer it may be set to fire late, by whatever a function
// says for each alarm.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>

#include "protocol/pacer_timer.h"

namespace ordrelay::testing {

class FakePacerTimer final : public PacerTimer {
public:
    TimePoint now() const override { return now_; }
    void start(TimePoint due) override {
        armed_ = true;
        due_ = due;
        firesAt_ = lateness_ ? due + lateness_() : due;
        ++starts_;
    }
    // Each alarm from now on fires this much after its due time.
    void setLateness(std::function<Clock::duration()> lateness) { lateness_ = std::move(lateness); }
    void stop() override { armed_ = false; }

    bool armed() const { return armed_; }
    TimePoint due() const { return due_; }
    int starts() const { return starts_; }

    void advanceTo(TimePoint target) {
        int sameInstant = 0;
        while (armed_ && firesAt_ <= target) {
            // An alarm that keeps asking for the present would spin for ever.
            sameInstant = firesAt_ > now_ ? 0 : sameInstant + 1;
            if (sameInstant > 10000) {
                std::fprintf(stderr, "FakePacerTimer: re-armed for the same instant without end\n");
                std::abort();
            }
            if (firesAt_ > now_) now_ = firesAt_;
            armed_ = false;
            fire();
        }
        if (target > now_) now_ = target;
    }
    void advance(Clock::duration by) { advanceTo(now_ + by); }

private:
    TimePoint now_{std::chrono::hours(1000)};
    TimePoint due_{};
    TimePoint firesAt_{};
    std::function<Clock::duration()> lateness_;
    bool armed_ = false;
    int starts_ = 0;
};

}  // namespace ordrelay::testing
