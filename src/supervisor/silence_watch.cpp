#include "supervisor/silence_watch.h"

namespace ordrelay {

void SilenceWatch::Start(TimePoint now) {
    active_ = true;
    lastHeard_ = now;
    askedAt_.reset();
}

void SilenceWatch::Stop() {
    active_ = false;
    askedAt_.reset();
}

SilenceWatch::Verdict SilenceWatch::Check(TimePoint now) {
    if (!active_) return Verdict::Fine;
    if (waitingForAnswer()) {
        if (now - *askedAt_ < ANSWER) return Verdict::Fine;
        Stop();
        return Verdict::NotAnswering;
    }
    // Anything heard since the question answers it.
    askedAt_.reset();
    if (now - lastHeard_ < QUIET) return Verdict::Fine;
    askedAt_ = now;
    return Verdict::Ask;
}

SilenceWatch::TimePoint SilenceWatch::NextCheck() const {
    return waitingForAnswer() ? *askedAt_ + ANSWER : lastHeard_ + QUIET;
}

}  // namespace ordrelay
