// The timer port of the outgoing pacer: a monotonic clock and one
// single-shot alarm. The program's is a Qt timer (protocol/qt/); tests drive
// a fake whose time moves only when they say so.
#pragma once

#include <chrono>
#include <functional>

namespace ordrelay {

class PacerTimer {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    virtual ~PacerTimer() = default;

    virtual TimePoint now() const = 0;
    // Calls the handler once, at `due` or as soon after it as the loop
    // allows, never earlier and never from inside start(). A later start()
    // replaces the alarm; stop() cancels it.
    virtual void start(TimePoint due) = 0;
    virtual void stop() = 0;

    void setHandler(std::function<void()> handler) { handler_ = std::move(handler); }

protected:
    void fire() {
        if (handler_) handler_();
    }

private:
    std::function<void()> handler_;
};

}  // namespace ordrelay
